"""Memory running out at one allocation of a call, tried at every allocation.

A prepared process forks once for each k = 0, 1, 2, ...; in the fork the k-th
allocation from the start of the call fails (that one alone), and the call's
outcome comes back through a pipe: "ok", "MemoryError", the text of any other
exception, or the signal that ended the fork. Each fork starts from the state of
the prepared process, so every k sees the call as the first of a fresh process.

Where the call reaches the broker, a Gate stands for the client's session: the
request and the decoding of its JSON answer run with memory to spare, and the
failures count either from the start of the call to the request or from the
answer on.
"""
import os
import signal
import sys

import _testcapi

OK = "ok"
MEMORY_ERROR = "MemoryError"


class Answer:
    """The broker's response, its JSON decoded already: json() gives that."""

    def __init__(self, response):
        self.content = response.content
        self._json = response.json()

    def json(self):
        return self._json


class Gate:
    """The client's session as the module sees it, in front of the real one."""

    def __init__(self, session):
        self._session = session
        self.after = None  # k counted from the answer on, when set

    def _send(self, method, url, **kw):
        _testcapi.remove_mem_hooks()
        answer = Answer(getattr(self._session, method)(url, **kw))
        if self.after is not None:
            _testcapi.set_nomemory(self.after, self.after + 1)
        return answer

    def get(self, url):
        return self._send("get", url)

    def post(self, url, json):
        return self._send("post", url, json=json)


def _outcome(call, k, gate):
    try:
        if gate is None:
            _testcapi.set_nomemory(k, k + 1)
        else:
            gate.after = k
        try:
            call()
        finally:
            _testcapi.remove_mem_hooks()
        return OK
    except MemoryError:
        return MEMORY_ERROR
    except BaseException as e:  # noqa: B902 - reported, whatever it is
        return f"{type(e).__name__}: {e}"


def run_once(call, k, gate=None):
    """The outcome of call() in a fork with allocation k failing."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        text = _outcome(call, k, gate)
        os.write(w, text.encode("utf-8", "replace"))
        os._exit(0)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crash: " + signal.Signals(os.WTERMSIG(status)).name
    if os.WEXITSTATUS(status) != 0:
        return f"exit {os.WEXITSTATUS(status)}"
    return b"".join(chunks).decode()


def sweep(call, gate=None, tail=50, cap=3000):
    """Runs call() with allocation k failing for k = 0, 1, ... until `tail` k in a
    row give the normal outcome: {"count": the allocations up to that run,
    "memory_errors": how many k gave MemoryError, "bad": {k: outcome} for each
    outcome neither normal nor MemoryError}. Past `cap` allocations it stops with
    that noted in "bad"."""
    plain = run_once(call, 1 << 30, gate)
    if plain != OK:  # the call fails with memory to spare: nothing to sweep
        return {"count": 0, "memory_errors": 0, "bad": {"with memory to spare": plain}}
    bad = {}
    k = memory_errors = run = 0
    while run < tail and k < cap:
        outcome = run_once(call, k, gate)
        if outcome == OK:
            run += 1
        else:
            run = 0
            if outcome == MEMORY_ERROR:
                memory_errors += 1
            else:
                bad[k] = outcome
        k += 1
    if run < tail:
        bad[k] = "no run of normal outcomes by the cap"
    return {"count": k - run, "memory_errors": memory_errors, "bad": bad}


def setdefault_fails_cleanly():
    """Whether dict.setdefault raises MemoryError when the resize it needs fails.
    3.13.0's reports success instead and leaves the dict broken, and interning
    goes through it: memory failures there crash the interpreter itself."""
    keys = [sys.intern(f"setdefault_probe_{i}") for i in range(6)]
    d = {}
    for key in keys[:5]:  # full: the sixth key needs a larger table
        d[key] = None
    return run_once(lambda: d.setdefault(keys[5]), 0) == MEMORY_ERROR
