"""The driver: every callable of one module, called with hostile copies of valid-looking
arguments, in rounds.

Round 0 strikes at one hook at a time (a first call finds the hooks that fire and
the collections with something to empty, then one call each strikes there alone);
round 1 at every firing and every collection; later rounds at the n-th firing and
every n-th collection. Each callable is called with each variant of its arguments,
positionally and (where it takes them) by keyword, with hostile texts and with plain
ones; half the callables of a round get arguments made inside the call, so that
their dicts and lists are prey too.
"""
import contextlib
import enum
import faulthandler
import importlib
import io
import logging
import shutil
import types
from dataclasses import dataclass

from . import arguments
from .arguments import ARGUMENTS, GENERIC, Context
from .strikes import ALONE, COLLECTION, EVERY, NTH, Arena, Watch, say
from .targets import MODULES, Shape, targets_of
from .values import EXACT, HOSTILE_TEXTS, PLAIN_TEXTS, SUB, Containers, Copies, Numeric, Texts, \
    fresh, hook_host_functions, hostile, hostile_type

# The most collections of a call that are struck at one by one (in calls of their
# own) in the rounds of single hooks; of more, an even spread is struck.
COLLECTIONS = 8


class Form(enum.Enum):
    """How the arguments are passed."""
    POSITIONAL = "positional"
    KEYWORDS = "keywords"     # those with a known name by keyword, f(*lead, **d)


# The members by names of their own (see strikes.ALONE), and the turns they take.
POSITIONAL, KEYWORDS = Form.POSITIONAL, Form.KEYWORDS
FIRINGS = (ALONE, EVERY, NTH)            # of rounds 0, 1, and 2 and later
CONTAINERS = (SUB, EXACT)                # in turn, over the callables and the rounds
TEXTS = (HOSTILE_TEXTS, PLAIN_TEXTS)


@dataclass(frozen=True)
class Plan:
    """One call of the sweep, but for which hooks strike in it."""
    label: str                # the callable as shown, with the object's class
    fn: object                # the callable
    shape: Shape              # its parameters
    generic: int              # the variant of the arguments (arguments.value)
    form: Form
    containers: Containers    # EXACT: the arguments are made inside the call
    texts: Texts


class Sweep:
    """The callables of one module, and the calls of them."""

    def __init__(self, module, broker_url):
        self.ctx = Context(broker_url)
        self.module = module
        self.targets = targets_of(module)
        self.candidates = sorted(set(ARGUMENTS) | {
            s for t in self.targets if t.cls for k in t.cls.__mro__
            for s in getattr(k, "__slots__", ())})
        self.instances = {}

    # -- the arguments and the callables ----------------------------------------

    def variants(self, shape):
        """How many argument lists to try (arguments.variants)."""
        return arguments.variants(self.ctx, shape.names)

    def plain_args(self, shape, generic):
        """The plain arguments of the variant `generic`, one per position."""
        return [arguments.value(self.ctx, n, generic) for n in shape.names]

    def classes(self):
        """The classes that the module defines."""
        return [t.cls for t in self.targets if t.cls is not None and t.name.endswith("()")]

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
            for make, hostile_parts in [(m, p) for p in (True, False) for m in makers]:
                shape = Shape(make, self.candidates)
                for generic in range(len(GENERIC)):
                    args = self.plain_args(shape, generic)
                    if hostile_parts:
                        args = [hostile(v, SUB, PLAIN_TEXTS) for v in args]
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
                    for hostile_kind in (False, True):
                        obj = self.instance(cls, hostile_kind)
                        if obj is not None:
                            out.append((f" on {type(obj).__name__}", getattr(obj, attr)))
            return out
        thing = target.get()
        if isinstance(thing, type):
            return [("", thing), (" (hostile subclass)", hostile_type(thing))]
        return [("", thing), (" (hostile subclass)", getattr(hostile_type(target.cls),
                                                             target.name.split(".")[-1]))]

    # -- the calls ----------------------------------------------------------------

    def call_once(self, plan):
        """One call, with the hooks that Arena.armed names striking."""
        plain = self.plain_args(plan.shape, plan.generic)
        if plan.texts is HOSTILE_TEXTS:
            # numbers that are no ints, reached through __index__ and the like
            plain = [Numeric(v) if type(v) in (int, float, bool) else v for v in plain]
        # Arguments made before the call are out of the strike's reach; made in it
        # (the rounds with exact containers), their own dicts and lists are prey too.
        inside = plan.containers is EXACT
        keywords = plan.form is KEYWORDS
        Copies.texts = plan.texts
        args = None if inside else [hostile(v, plan.containers, plan.texts) for v in plain]
        armed = "all" if Arena.armed is None else ",".join(sorted(Arena.armed)) or "none"
        if Arena.at is not None:
            armed += "@%d" % Arena.at
        say(f"call {plan.label} | {plan.form.value} | {Arena.firing.value} "
            f"{plan.containers.value} {plan.texts.value} texts generic={plan.generic} "
            f"armed={armed}")
        with Watch() as watch:
            if inside:
                args = [hostile(v, plan.containers, plan.texts) for v in plain]
            del plain
            if keywords:
                # f(**d): on 3.8 the callee may be handed d itself, which the hooks reach;
                # d holds the only reference to each value.
                names = plan.shape.names
                lead = 0
                while lead < len(args) and names[lead] is None:
                    lead += 1
                d = {n: fresh(a) for n, a in zip(names[lead:], args[lead:])}
                pos = args[:lead]
                del args
                watch.call(plan.fn, pos, d)
                del d
            else:
                watch.call(plan.fn, args, {})
                del args

    def call(self, plan):
        """The calls of `plan`; how many. In the rounds of single hooks, a first call
        finds the hooks that fire, and then one call each strikes at that hook alone
        (a strike at every hook also empties the lists the module walks, and ends its
        walks early)."""
        if Arena.firing is not ALONE:
            Arena.armed = None
            self.call_once(plan)
            return 1
        Arena.armed = set()
        self.call_once(plan)
        hooks, seen = sorted(Arena.seen), list(Arena.preyed)
        for hook in hooks:
            Arena.armed = {hook}
            self.call_once(plan)
        # A collection strikes alone at one of those the first call saw with
        # something to empty, in turn (an even spread of them where there are many).
        count = min(len(seen), COLLECTIONS)
        picks = [seen[i * len(seen) // count] for i in range(count)]
        Arena.armed = {COLLECTION}
        for at in picks:
            Arena.at = at
            self.call_once(plan)
        Arena.at = None
        return 1 + len(hooks) + len(picks)

    def run(self, rounds, only=None):
        """The rounds over every callable (or the one named `only`)."""
        calls = 0
        for r in range(rounds):
            Arena.firing = FIRINGS[min(r, 2)]
            Arena.nth = 2 + r % 3
            for index, target in enumerate(self.targets):
                containers = CONTAINERS[(r + index) % 2]
                if only and target.name != only:
                    continue
                for label, fn in self.callables(target):
                    shape = Shape(fn, self.candidates)
                    forms = [POSITIONAL]
                    if shape.keywords and any(shape.names):
                        forms.append(KEYWORDS)
                    for generic in range(self.variants(shape)):
                        for form in forms:
                            for texts in TEXTS:
                                calls += self.call(Plan(target.name + label, fn, shape,
                                                        generic, form, containers, texts))
        say(f"done {calls} calls")


def setup_workdir():
    """The child works in a folder of its own (the caller's temporary one): the
    signer's file is copied in, and the module's process-wide signer made."""
    from support import testpki
    pki = testpki.load()
    arguments.PASSWORD = testpki.PASSWORD
    shutil.copyfile(testpki.path(pki, pki["p12"]["ee_valid_aes"]["path"]), "signer.p12")
    import kelvora.QELM.ca as ca
    with contextlib.redirect_stdout(io.StringIO()):
        ca.init_ca("signer.p12", arguments.PASSWORD)


def main(argv):
    """python -m support.hostile MODULE ROUNDS BROKER_URL [TARGET]"""
    faulthandler.enable()
    module, rounds, url = argv[1], int(argv[2]), argv[3]
    only = argv[4] if len(argv) > 4 else None
    for m in MODULES:
        importlib.import_module(m)
    setup_workdir()
    hook_host_functions()
    logging.disable(logging.CRITICAL)
    sweep = Sweep(module, url)
    with contextlib.redirect_stdout(io.StringIO()):
        sweep.run(rounds, only)
