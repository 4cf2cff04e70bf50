"""Memory running out at one allocation, in a forked child per allocation: the one
driver of the memory tests (tests/python/test_nomemory.py through
support/nomemory.py, test_nomemory_import.py, test_import_retry.py).

`_testcapi.set_nomemory(k, k + 1)` makes the k-th allocation request (counted from
0, every domain) fail and no other. A child forked for each k runs the call with
that allocation failed (failing), its outcome comes back through a pipe (Child),
and is told apart: the result, MemoryError or another clean exception, a
SystemError (C code that gave a result with an error set, or none without one), a
crash or a hang (fault, run_once). until_normal runs k = 0, 1, ... until the call
ends normally for many k in a row; count finds how many allocations a call makes.

The host's HTTP session stands behind a Gate: the request and the decoding of its
answer run with the failure suspended (the failures would strike requests and
urllib3, not the modules).

The interpreter's own faults, worked around or counted apart here:
- 3.11 loses an exception where it cannot make a Python function's frame object
  while the exception passes (LOST_EXCEPTION);
- the interpreter's decimal module crashes when the first allocation of a thread's
  decimal context fails (make_decimal_context, before any fork);
- on 3.8 to 3.10 the import system's lock of a module stays held when its own
  bookkeeping fails after the module's init (INTERPRETER_OWN; the targeted tests
  load through what find_spec found, without the lock);
- 3.8's exception handling gives up on a MemoryError while it normalises one;
- 3.13.0's dict.setdefault reports success when its resize runs out of memory
  (setdefault_fails_cleanly).
"""
import faulthandler
import json
import os
import re
import select
import signal
import sys
import time

import _testcapi

OK = "ok"
MEMORY_ERROR = "MemoryError"

# The interpreter's own fatal faults, counted apart from the modules' (see above): a
# message in the dying child's standard error, or a pattern of its stacks.
INTERPRETER_OWN = [
    ("Cannot recover from MemoryErrors while normalizing exceptions", None),
    ("the import system's module lock left held",
     re.compile(r"^Timeout .*\n.*\n\s*File \"<frozen importlib._bootstrap>\", line \d+ in acquire",
                re.M)),
]

CHILD_TIMEOUT = 10   # seconds for one child; its stacks are written 2 s before
STACKS_SIGNAL = signal.SIGUSR1   # makes a child that hangs write its stacks
WIDTH = 4            # children at a time in until_normal's runs


# ---------------------------------------------------------------------------
# Outcomes

_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def describe(value):
    """A comparable text of a result or exception: its repr without addresses, with
    the attributes of an object whose repr does not show them."""
    try:
        return _ADDRESS.sub("0x?", _describe(value))
    except Exception as e:
        return "%s, whose description raises %s: %s" % (
            type(value).__name__, type(e).__name__, _ADDRESS.sub("0x?", str(e)))


def _describe(value):
    if isinstance(value, BaseException):
        return "raise %s: %s" % (type(value).__name__, value)
    text = repr(value)
    state = getattr(value, "__dict__", None)
    if isinstance(state, dict) and " object at 0x" in text:
        text += " " + repr(sorted(state.items(), key=lambda kv: str(kv[0])))
    slots = [s for k in type(value).__mro__ for s in getattr(k, "__slots__", ())
             if isinstance(s, str)]
    if slots:
        text += " " + repr([getattr(value, s, "<unset>") for s in slots])
    return text


def outcome(value):
    """[its description, its kind: the exception's type or the result's]"""
    if isinstance(value, BaseException):
        return [describe(value), "raise " + type(value).__name__]
    return [describe(value), type(value).__name__]


# The interpreter's own loss of an exception (3.11): where it cannot make the frame
# object of a function written in Python (the host's, the standard library's, the
# import system's; a function of the modules shows as a built-in) while an exception
# passes through it, the exception is gone and the call reports this. Counted apart.
LOST_EXCEPTION = re.compile(
    r"^(SystemError: )?<function [^>]*> returned NULL without setting an exception$")


def fault(value):
    """(why an exception from the failed call is no clean one, or None; the same for
    the interpreter's own loss of an exception, counted apart)."""
    if not isinstance(value, BaseException):
        return None, None
    if isinstance(value, SystemError):
        text = "SystemError: %s" % value
        return (None, text) if LOST_EXCEPTION.match(str(value)) else (text, None)
    if not isinstance(value, Exception):
        return "%s: %s" % (type(value).__name__, value), None
    return None, None


# ---------------------------------------------------------------------------
# Children

def _error_file():
    """A descriptor of an anonymous file (in memory where the system has them)."""
    if hasattr(os, "memfd_create"):
        return os.memfd_create("child-stderr")
    import tempfile
    return os.dup(tempfile.TemporaryFile().fileno())


def _read_all(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


class Child:
    """A forked child that runs `work` and sends back what it returns (JSON);
    its standard error goes to a file the parent reads when it dies. With
    `stacks`, a child that hangs writes its threads' stacks there 2 s before its
    time is up: the parent writes a "Timeout" line and sends STACKS_SIGNAL, whose
    handler (faulthandler's) writes them. No thread is started in the child: a
    thread that starts while set_nomemory swaps the allocators (which assumes no
    other thread) frees its start-up block through the half-swapped hooks and
    crashes the child (a watchdog thread did, now and then, under load)."""

    def __init__(self, work, timeout=CHILD_TIMEOUT, stacks=True):
        self.timeout = timeout
        self.err = _error_file()
        r, w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.dup2(self.err, 2)
            if stacks:
                faulthandler.register(STACKS_SIGNAL, file=2, all_threads=True)
            code = 0
            try:
                data = json.dumps(work()).encode()
            except BaseException as e:
                data = json.dumps({"error": describe(e)}).encode()
                code = 3
            view = memoryview(data)
            while view:
                view = view[os.write(w, view):]
            os._exit(code)
        os.close(w)
        self.pid, self.fd, self.stacks = pid, r, stacks

    def result(self):
        """(the child's answer or None, how it ended: None if it exited, else "signal N"
        or "hang", its standard error)."""
        chunks = []
        deadline = time.monotonic() + self.timeout
        stacks_at = deadline - 2 if self.stacks else deadline
        status = None
        while True:
            left = stacks_at - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                if stacks_at < deadline:
                    os.write(self.err, b"Timeout (%.0f s)!\n" % (self.timeout - 2))
                    os.kill(self.pid, STACKS_SIGNAL)
                    stacks_at = deadline
                    continue
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:   # the child's end is closed: it has ended
                status = os.waitpid(self.pid, 0)[1]
                break
            chunks.append(chunk)
        os.close(self.fd)
        err = _read_all(self.err).decode("utf-8", "replace")
        if status is None:
            how = "hang"
        elif os.WIFSIGNALED(status):
            how = "signal %d (%s)" % (os.WTERMSIG(status), signal.Signals(os.WTERMSIG(status)).name)
        elif os.WEXITSTATUS(status) not in (0, 3):
            how = "exit %d" % os.WEXITSTATUS(status)
        else:
            how = None
        answer = json.loads(b"".join(chunks)) if how is None and chunks else None
        return answer, how, err


def summary(err):
    """The first line of a dying child's standard error and its innermost frames."""
    lines = [ln.strip() for ln in err.strip().splitlines() if ln.strip()]
    here = os.path.dirname(os.path.abspath(__file__))
    frames = [ln for ln in lines if ln.startswith("File ") and here not in ln][:3]
    return " | ".join(lines[:1] + frames)[:700]


def in_child(work, timeout=CHILD_TIMEOUT):
    return Child(work, timeout).result()


def until_normal(work, normal, tail, cap, width=1, timeout=CHILD_TIMEOUT):
    """What a Child (no stacks) gives for work(k), k = 0, 1, ..., `width` at a time,
    until `tail` in a row have ended with an answer for which normal(answer) holds,
    or `cap` k have run: the list of them, in the order of k."""
    ended = []
    in_a_row = k = 0
    while in_a_row < tail and k < cap:
        children = [Child(lambda k=k + i: work(k), timeout, stacks=False)
                    for i in range(width)]
        for child in children:
            answer, how, err = child.result()
            ended.append((answer, how, err))
            in_a_row = in_a_row + 1 if how is None and normal(answer) else 0
        k += width
    return ended


# ---------------------------------------------------------------------------
# One allocation failed

# Indexes for the probes below, made before the hooks go on: iterating them makes
# no allocation.
_INDEXES = list(range(4096))

# While a call runs with an allocation set to fail: how far the gate's probe looks
# for it (an item of _INDEXES, see allocations_left); None when none is set.
_ARMED = [None]


def _reach(k):
    return _INDEXES[min(k // 4096 + 1, 4095)]


def failing(k, fn, args):
    """fn(*args) with the k-th allocation failed; (ok, result or exception). `args`
    is a tuple, which the call takes as it is: nothing is allocated between the
    hooks going on and the callable's own code."""
    _ARMED[0] = _reach(k)
    _testcapi.set_nomemory(k, k + 1)
    try:
        value = fn(*args)
        ok = True
    except BaseException as e:
        value = e
        ok = False
    _testcapi.remove_mem_hooks()
    _ARMED[0] = None
    return ok, value


def allocations_left(reach):
    """With the hooks on and an allocation set to fail within (reach + 1) * 4096
    from here: how many come before it, found by making objects one at a time (one
    allocation each) until one fails, which takes the failure; None where it has
    passed already. A MemoryError out of the probe's own first step goes on."""
    outer = inner = None
    try:
        for outer in _INDEXES:
            inner = 0
            for inner in _INDEXES:
                object()
            if outer is reach:
                return None
    except MemoryError:
        if outer is None:
            raise
        return outer * 4096 + inner


def count(fn, args, start):
    """In a child: how many allocations fn(*args) makes, if fewer than `start`, else
    None. The `start`-th allocation fails; after the call, objects are made one at a
    time until one fails: the call made `start` less the ones made (an overcount by
    the few of the sweep's own code between)."""
    reach = _ARMED[0] = _reach(start)
    _testcapi.set_nomemory(start, start + 1)
    try:
        fn(*args)
    except BaseException:
        pass
    try:
        made = allocations_left(reach)
    except MemoryError:
        made = 0
    _testcapi.remove_mem_hooks()
    _ARMED[0] = None
    return None if made is None else max(start - made, 0)


# ---------------------------------------------------------------------------
# The host's HTTP session behind a gate

class Answer:
    """The broker's response as the modules read it (its content and its JSON),
    decoded already."""

    def __init__(self, response):
        self.content = response.content
        self._json = response.json()

    def json(self):
        return self._json


class Gate:
    """The client's session as the modules see it, in front of the real one. The
    request and the decoding of its answer (requests, urllib3, json: none of the
    modules' code) run with the failure suspended: the allocations the call has
    left before it, counted when the gate is reached, are counted again from the
    answer on, so that k runs over the call's own allocations before and after the
    request alike. A failure inside the host's library would test that library
    (on 3.8 it leaves its connection pool's lock held, on 3.11 the interpreter
    loses the exception in its Python frames), not the modules. Where `after` is
    set, the after-th allocation from the answer on fails instead (the call's part
    after the request swept alone); where the failure is set without failing(),
    the part before the request alone is swept."""

    def __init__(self, session):
        self._session = session
        self.after = None

    def _send(self, method, url, **kw):
        reach = _ARMED[0]
        left = None if reach is None else allocations_left(reach)
        _testcapi.remove_mem_hooks()
        try:
            return Answer(getattr(self._session, method)(url, **kw))
        finally:
            if self.after is not None:
                left = self.after
            if left is not None:
                _testcapi.set_nomemory(left, left + 1)

    def get(self, url, **kw):
        return self._send("get", url, **kw)

    def post(self, url, **kw):
        return self._send("post", url, **kw)

    def __getattr__(self, name):
        return getattr(self._session, name)


def run_once(call, k, gate=None):
    """The outcome of call() in a child with allocation k failing (k counted from the
    answer on where `gate` is given): OK, MEMORY_ERROR, the text of another
    exception, "crash: " and how the child ended."""
    answer, how, err = Child(lambda: _first(call, k, gate), stacks=False).result()
    return "crash: " + how if how else answer


def _first(call, k, gate):
    """In a child: call() with allocation k failing, its outcome."""
    if gate is None:
        _testcapi.set_nomemory(k, k + 1)
    else:
        gate.after = k
    try:
        call()
        text = OK
    except MemoryError:
        text = MEMORY_ERROR
    except BaseException as e:  # noqa: B902 - reported, whatever it is
        text = "%s: %s" % (type(e).__name__, e)
    _testcapi.remove_mem_hooks()
    return text


def sweep(call, gate=None, tail=50, cap=3000):
    """Runs call() with allocation k failing for k = 0, 1, ... until `tail` k in a
    row give the normal outcome: {"count": the allocations up to that run,
    "memory_errors": how many k gave MemoryError, "bad": {k: outcome} for each
    outcome neither normal nor MemoryError}. Past `cap` allocations it stops with
    that noted in "bad"."""
    plain = run_once(call, 1 << 30, gate)
    if plain != OK:  # the call fails with memory to spare: nothing to sweep
        return {"count": 0, "memory_errors": 0, "bad": {"with memory to spare": plain}}
    ended = until_normal(lambda k: _first(call, k, gate), lambda a: a == OK, tail, cap,
                         width=WIDTH)
    outcomes = ["crash: " + how if how else answer for answer, how, _ in ended]
    run = 0
    while run < len(outcomes) and outcomes[-1 - run] == OK:
        run += 1
    bad = {k: o for k, o in enumerate(outcomes) if o not in (OK, MEMORY_ERROR)}
    if run < tail:
        bad[len(outcomes)] = "no run of normal outcomes by the cap"
    return {"count": len(outcomes) - run,
            "memory_errors": sum(o == MEMORY_ERROR for o in outcomes), "bad": bad}


# A debug build of the interpreter (make refcheck's) asserts on its own out-of-memory
# paths, far from any module of ours: in importlib's os.stat ("_Py_CheckSlotResult: Slot
# * of type int succeeded with an exception set"), in urllib.parse ("STACK_LEVEL() ==
# 0"), in a dict it stops tracking. Every memory test runs on the release builds only;
# make refcheck runs the fuller sweep on Debian's release 3.11 instead.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
ON_DEBUG_INTERPRETER = "the debug interpreter asserts on its own out-of-memory paths"


def setdefault_fails_cleanly():
    """Whether dict.setdefault raises MemoryError when the resize it needs fails.
    3.13.0's reports success instead and leaves the dict broken, and interning and
    type() (a new class's dict) go through it: memory failures there crash the
    interpreter itself, whatever the module does."""
    keys = [sys.intern("setdefault_probe_%d" % i) for i in range(6)]
    d = {}
    for key in keys[:5]:  # full: the sixth key needs a larger table
        d[key] = None
    return run_once(lambda: d.setdefault(keys[5]), 0) == MEMORY_ERROR


def make_decimal_context():
    """The thread's decimal context, made before any child is forked: the
    interpreter's own decimal module crashes when its first allocation fails, with
    or without this project's code (a plain Decimal("1.5") does)."""
    import decimal
    decimal.getcontext()
