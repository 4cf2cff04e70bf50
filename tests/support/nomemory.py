"""The memory sweep: every function, method and constructor of a module, and the
module's import, with one allocation failed at a time.

`_testcapi.set_nomemory(k, k + 1)` makes the k-th allocation request (counted from
0, every domain) fail and no other. For each callable and each k up to the call's
own count of allocations, a child forked for that k alone makes the call's
arguments, fails the k-th allocation of the call, then calls again normally. The
first call must end in MemoryError, another clean exception, or the result an
undisturbed call gives; the second call must give what the second of two
undisturbed calls gives. A crash, a hang, a SystemError (C code that gave a result
with an error set, or none without one) or a different result fails the case.

The children are forked after the module is imported and the arguments' parts are
ready, but before the callable has run in that process: what a module makes on the
first call (names, caches) is made under the failure. The import is swept the same
way, forked before the module was imported, and is then tried again normally: it
must work, with the same names.

The callables, their parameters and their arguments come from the hostile sweep
(tests/support/hostile/), plain (no hostile subclasses): for each callable the
first variant of the arguments that an undisturbed call accepts. What is learnt by
calling (the parameters, the variant, the count) is learnt in children of its own,
so that the process the sweep forks from has never called the module.

The points of a call: all of them where the count is within the bound; above it,
mostly the first ones and some of the last ones (the module's own work around a
host call lies there), and an even spread between. Of an import, a few of the
finders' points and every one of the loader's (the module's init), up to
IMPORT_POINTS.

The host's HTTP session stands behind a gate (Gate): the request and the decoding
of its answer run with the failure suspended, and the call's own allocations before
and after it are counted and failed as one run of k. The points are the modules'
and the host functions' around them, not those of requests and urllib3 (where a
failure leaves a lock of the connection pool held on 3.8, and 3.11 loses the
exception in its Python frames).

The forking, the failing of one allocation, the telling apart of outcomes, the
counting of a call's allocations, the gate and the interpreter's own faults are
support/forksweep.py's, which the targeted tests drive as well.

Run as a program, in a child process of tests/python/test_nomemory.py:
    python -m support.nomemory MODULE BOUND BROKER_URL [TARGET [K]]
BOUND is the most points of a call (0: every one); TARGET is a callable's name as
shown, "import" for the import alone or "calls" for every callable. It writes a
line for each case that failed ("fail NAME k=K: ..."), "apart NAME k=K: ..." for
the interpreter's own faults (INTERPRETER_OWN, LOST_EXCEPTION), counted apart, and
a last line "done ..." with the sweep's size.
"""
import faulthandler
import gc
import importlib
import importlib.util
import os
import sys
import time
import types
from pathlib import Path

from support import hostile
from support.forksweep import (INTERPRETER_OWN, Gate, count, describe, failing, fault,
                               in_child, make_decimal_context, outcome, summary)

MODULES = hostile.MODULES

IMPORT_TIMEOUT = 4   # for one child of the import's cases
IMPORT_POINTS = 400


def _out(text):
    os.write(1, (text + "\n").encode("utf-8", "backslashreplace"))


def _init_ca():
    import contextlib
    import io
    import kelvora.QELM.ca as ca
    with contextlib.redirect_stdout(io.StringIO()):
        ca.init_ca("signer.p12", hostile.arguments.PASSWORD)


# What a callable needs to have run before it in the process, tried where no variant
# of its arguments works without it: the certificate module's process-wide signer.
PRELUDES = {"kelvora.QELM.ca": _init_ca}


# ---------------------------------------------------------------------------
# The points of a call

def points(total, bound, start=0):
    """The k in [start, total) to fail: every one up to `bound` of them, else the
    first ones (two thirds of the bound: a module's own work comes before the host
    calls it makes), the last ones (a sixth) and an even spread between."""
    if not bound or total - start <= bound:
        return list(range(start, total))
    head, tail = bound * 2 // 3, bound // 6
    chosen = set(range(start, start + head)) | set(range(total - tail, total))
    middle = bound - head - tail
    span = total - start - head - tail
    chosen.update(start + head + i * span // middle for i in range(middle))
    return sorted(chosen)


# ---------------------------------------------------------------------------
# The cases

class Context:
    """What the hostile sweep's argument builders draw on (as its Context), made
    without calling the module under test: the certificate module's table of error
    texts is read in the child that needs it."""

    def __init__(self, broker_url):
        from kelvora.account import StockAccount
        from kelvora.client import HttpClient
        self.account = StockAccount("9A95", "0012345", "A123456789", "user")
        self.client = HttpClient(broker_url, default_stock_account=self.account)
        self.client.session.trust_env = False
        self.client.session = Gate(self.client.session)
        self.folder = Path(importlib.util.find_spec("kelvora.QELM.ca").origin).parent

    @property
    def table(self):
        import kelvora.QELM.ca as ca
        return ca.read_error_code_dict(self.folder)


class Arguments(hostile.Sweep):
    """The hostile sweep's callables and plain arguments, over the context above."""

    def __init__(self, module, broker_url):
        self.ctx = Context(broker_url)
        self.module = module
        self.targets = hostile.targets_of(module)
        self.candidates = sorted(set(hostile.ARGUMENTS) | {
            s for t in self.targets if t.cls for k in t.cls.__mro__
            for s in getattr(k, "__slots__", ())})
        self.instances = {}


class Sweep:
    """The import's cases and the callables' cases of one module."""

    def __init__(self, module, url, bound):
        self.module = module
        self.url = url
        self.bound = bound
        self.failures = []
        self.apart = []
        self.runs = 0
        self.points = 0
        self.cases = 0

    # -- reports ----------------------------------------------------------

    def fail(self, name, k, text):
        self.failures.append((name, k))
        _out("fail %s k=%s: %s" % (name, k, text))

    def judge(self, name, k, answer, how, err):
        """A child's end: a crash counted apart by its message, a crash, or the
        child's own verdict."""
        self.runs += 1
        if how is not None:
            own = next((m for m, pattern in INTERPRETER_OWN
                        if (pattern.search(err) if pattern else m in err)), None)
            if own:
                self.apart.append((name, k))
                _out("apart %s k=%s: %s, %s" % (name, k, how, own))
            else:
                self.fail(name, k, "%s (%s)" % (how, summary(err)))
        elif answer and answer.get("error"):
            self.fail(name, k, "the sweep's child failed: %s" % answer["error"])
        elif answer and answer.get("verdict"):
            self.fail(name, k, answer["verdict"])
        elif answer and answer.get("apart"):
            self.apart.append((name, k))
            _out("apart %s k=%s: %s" % (name, k, answer["apart"]))

    # -- the import ---------------------------------------------------------

    def sweep_import(self, only_k=None):
        """The module's import, with the modules it imports in turn imported before
        (found in a child), so that the points are the module's own."""
        name = "import " + self.module

        def learn():
            before = set(sys.modules)
            m = importlib.import_module(self.module)
            return {"deps": sorted(set(sys.modules) - before - {self.module}),
                    "names": sorted(vars(m))}
        plan, how, err = in_child(learn)
        if how or not plan or "error" in plan:
            self.fail(name, "-", "an undisturbed import fails: %s %s" % (how, plan or err[-500:]))
            return
        for dep in plan["deps"]:
            importlib.import_module(dep)
        importlib.util.find_spec(self.module)   # the finders' caches are made
        names = plan["names"]

        # The import's allocations: first the finders' (as many as find_spec makes),
        # then the loader's, the module's own init among them. Of the first, a few
        # are failed; of the others, every one up to IMPORT_POINTS.
        counts = []
        for fn in (importlib.util.find_spec, importlib.import_module):
            n, how, err = in_child(lambda fn=fn: count(fn, (self.module,), 1 << 16))
            if how or not isinstance(n, int):
                self.fail(name, "count", "%s %s" % (how, n or err[-500:]))
                return
            counts.append(n)
        finding, n = counts
        own = max(min(finding - 10, n), 0)
        ks = sorted(set(points(n, self.bound and max(self.bound, IMPORT_POINTS), own)) |
                    set(points(own, 8)))
        if only_k is not None:
            ks = [only_k]
        self.cases += 1
        self.points += n

        def run(k):
            def work():
                ok, value = failing(k, importlib.import_module, (self.module,))
                first, apart = fault(value)
                if not ok:
                    sys.modules.pop(self.module, None)
                try:
                    again = sorted(vars(importlib.import_module(self.module)))
                except Exception as e:
                    return {"verdict": "imported again after %s: %s" % (
                        describe(value), describe(e))}
                if first:
                    return {"verdict": first}
                if again != names:
                    return {"verdict": "imported again, its names differ: %s" % sorted(
                        set(again) ^ set(names))}
                return {"apart": apart}
            return work
        for k in ks:
            self.judge(name, k, *in_child(run(k), IMPORT_TIMEOUT))

    # -- the callables ------------------------------------------------------

    def plans(self, only=None):
        """For each callable: how to make it and its arguments, learnt in a child of
        its own. A plan: target index, the owner's class for a method (index into
        the module's classes), how to make the object, the parameters and the
        variant of the arguments, whether the prelude runs first."""
        sweep = Arguments(self.module, self.url)
        out = []
        for index, target in enumerate(sweep.targets):
            if only and target.name != only:
                continue
            owners = [None]
            if isinstance(target.get, tuple):
                owners = [i for i, cls in enumerate(sweep.classes())
                          if issubclass(cls, target.get[0])]
            for owner in owners:
                def learn(index=index, owner=owner):
                    return self.learn(sweep, index, owner)
                plan, how, err = in_child(learn)
                label = self.label(sweep, index, owner)
                if how or plan is None or "error" in plan:
                    self.fail(label, "-", "learning its parameters: %s %s" % (
                        how, (plan or {}).get("error") or err[-500:]))
                    continue
                plan["label"] = label
                out.append(plan)
        return sweep, out

    @staticmethod
    def label(sweep, index, owner):
        target = sweep.targets[index]
        if owner is None:
            return target.name
        return "%s on %s" % (target.name, sweep.classes()[owner].__name__)

    def learn(self, sweep, index, owner):
        """In a child: the first way of making the object and the arguments with
        which an undisturbed call returns (else the first that binds at all)."""
        preludes = [False] + ([True] if self.module in PRELUDES else [])
        fallback = None
        for prelude in preludes:
            if prelude:
                PRELUDES[self.module]()
            for maker in (self.makers(sweep, owner) if owner is not None else [None]):
                obj = None
                if maker is not None:
                    obj = self.make_object(sweep, owner, maker)
                    if obj is None:
                        continue
                fn = self.resolve(sweep, index, obj)
                shape = hostile.Shape(fn, sweep.candidates)
                for generic in range(sweep.variants(shape)):
                    plan = {"index": index, "owner": owner, "maker": maker,
                            "names": shape.names, "keywords": shape.keywords,
                            "generic": generic, "prelude": prelude}
                    try:
                        fn(*sweep.plain_args(shape, generic))
                    except TypeError as e:
                        if fallback is None and "argument" not in str(e):
                            fallback = plan
                        continue
                    except Exception:
                        if fallback is None:
                            fallback = plan
                        continue
                    return plan
        if fallback is not None:
            return fallback
        return {"index": index, "owner": owner, "maker": None if owner is None else [0, 0],
                "names": [], "keywords": False, "generic": 0, "prelude": False}

    @staticmethod
    def makers(sweep, owner):
        """The ways of making an object of the owner class: (maker, variant) pairs,
        the constructor then each class method that makes one."""
        cls = sweep.classes()[owner]
        count = 1 + sum(isinstance(d, types.ClassMethodDescriptorType)
                        for d in vars(cls).values())
        return [[m, g] for m in range(count) for g in range(len(hostile.GENERIC))]

    @staticmethod
    def make_object(sweep, owner, maker):
        cls = sweep.classes()[owner]
        makers = [cls] + [getattr(cls, n) for n, d in vars(cls).items()
                          if isinstance(d, types.ClassMethodDescriptorType)]
        make = makers[maker[0]]
        shape = hostile.Shape(make, sweep.candidates)
        try:
            obj = make(*sweep.plain_args(shape, maker[1]))
        except Exception:
            return None
        return obj if isinstance(obj, cls) else None

    @staticmethod
    def resolve(sweep, index, obj):
        target = sweep.targets[index]
        if isinstance(target.get, tuple):
            return getattr(obj, target.get[1])
        return target.get()

    def prepare(self, sweep, plan):
        """In a child, before the hooks go on: the callable and a maker of its
        arguments (fresh for each call)."""
        if plan["prelude"]:
            PRELUDES[self.module]()
        obj = None
        if plan["owner"] is not None:
            obj = self.make_object(sweep, plan["owner"], plan["maker"])
            if obj is None:
                raise RuntimeError("the object could not be made again")
        fn = self.resolve(sweep, plan["index"], obj)
        shape = hostile.Shape.__new__(hostile.Shape)
        shape.names = [n if n is None else sys.intern(n) for n in plan["names"]]
        shape.keywords = plan["keywords"]

        def arguments():
            return sweep.plain_args(shape, plan["generic"])
        return fn, arguments

    def sweep_callable(self, sweep, plan, only_k=None):
        name = plan["label"]

        def reference():
            fn, arguments = self.prepare(sweep, plan)
            outcomes = []
            for _ in range(2):
                args = arguments()
                try:
                    outcomes.append(outcome(fn(*args)))
                except Exception as e:
                    outcomes.append(outcome(e))
            return outcomes
        refs = []
        for _ in range(2):
            ref, how, err = in_child(reference)
            if how or ref is None or isinstance(ref, dict):
                self.fail(name, "-", "an undisturbed call fails: %s %s" % (
                    how, (ref or {}).get("error") if isinstance(ref, dict) else err[-800:]))
                return
            refs.append(ref)
        # Where two undisturbed children disagree (times, counters), only the kind of
        # the outcome is compared.
        first, second = [o[0] if o[0] == p[0] else o[1] for o, p in zip(refs[0], refs[1])]
        stable = [o[0] == p[0] for o, p in zip(refs[0], refs[1])]

        def kind(seen, which):
            return seen[0] if stable[which] else seen[1]

        def total(start):
            def work():
                fn, arguments = self.prepare(sweep, plan)
                return count(fn, tuple(arguments()), start)
            return work
        n = None
        for start in (1 << 10, 1 << 14, 1 << 18, 1 << 22):
            n, how, err = in_child(total(start))
            if how or isinstance(n, dict):
                self.fail(name, "count", "%s %s" % (how, n or err[-500:]))
                return
            if n is not None:
                break
        if n is None:
            n = 1 << 22
        self.cases += 1
        self.points += n
        ks = points(n, self.bound) if only_k is None else [only_k]

        def run(k):
            def work():
                fn, arguments = self.prepare(sweep, plan)
                ok, value = failing(k, fn, tuple(arguments()))
                verdict, apart = fault(value)
                if verdict is None and ok and kind(outcome(value), 0) != first:
                    verdict = "returned %s, undisturbed %s" % (describe(value)[:300], first[:300])
                value = None
                args = arguments()
                try:
                    again = outcome(fn(*args))
                except Exception as e:
                    again = outcome(e)
                if verdict is None and kind(again, 1) != second:
                    verdict = "called again: %s, undisturbed %s" % (again[0][:300], second[:300])
                return {"verdict": verdict, "apart": apart}
            return work
        for k in ks:
            self.judge(name, k, *in_child(run(k)))

    def run(self, only=None, only_k=None):
        started = time.monotonic()
        if only in (None, "import"):
            self.sweep_import(only_k)
        if only != "import":
            only = None if only == "calls" else only
            make_decimal_context()
            sweep, plans = self.plans(only)
            # What this process holds is out of the collector's sight in the children,
            # which then copy fewer of its pages.
            gc.freeze()
            for plan in plans:
                self.sweep_callable(sweep, plan, only_k)
        _out("done %d callables, %d allocation points, %d runs, %d failed, %d apart, %.1f s"
             % (self.cases, self.points, self.runs, len(self.failures), len(self.apart),
                time.monotonic() - started))


def main(argv):
    faulthandler.enable()
    module, bound, url = argv[1], int(argv[2]), argv[3]
    only = argv[4] if len(argv) > 4 else None
    only_k = int(argv[5]) if len(argv) > 5 else None
    from support import testpki
    import shutil
    pki = testpki.load()
    hostile.arguments.PASSWORD = testpki.PASSWORD
    shutil.copyfile(testpki.path(pki, pki["p12"]["ee_valid_aes"]["path"]), "signer.p12")
    import contextlib
    import io
    import logging
    logging.disable(logging.CRITICAL)
    # Print-outs of the modules go nowhere; the sweep's lines go to the descriptor.
    with contextlib.redirect_stdout(io.StringIO()):
        Sweep(module, url, bound).run(only, only_k)


if __name__ == "__main__":
    main(sys.argv)
