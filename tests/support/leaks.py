"""Checks that repeated calls into a native module leak no references."""
import _thread
import gc
import sys
import threading
import time
import tracemalloc

import pytest


# A debug interpreter counts every reference it holds: there a leaked reference to any
# object, shared ones included, shows in the total.
total_refs = getattr(sys, "gettotalrefcount", None)


def _settled_total(known):
    """The debug interpreter's total of references once the threads the calls started
    (a loopback server's request handlers, say) have ended: such a thread may still hold
    its request, response and frames for a moment after its caller has its answer."""
    gc.collect()
    for t in threading.enumerate():
        if t not in known and t is not threading.current_thread():
            try:
                t.join(5)
            except RuntimeError:  # not started yet
                pass
    # A thread that has left threading's table may still be winding down in C, where
    # it lets go of its references before the count of running threads drops.
    deadline = time.monotonic() + 5
    while _thread._count() > threading.active_count() - 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    gc.collect()
    return total_refs()


def assert_no_leak(once, watched=(), warmup=50, rounds=2000, limit=64 * 1024):
    """Runs `once` many times: the reference counts of the `watched` objects
    stay as they were, the memory traced over the rounds grows by less than
    `limit` bytes, and on a debug interpreter the total of references does not
    grow by one per ten rounds in each of two windows of `rounds` one after the
    other. A leak grows the total in every window; what the interpreter and the
    threads around the calls hold for a while (a cache filled once, the last
    request's handler) is bounded and grows it in one window at most."""
    for _ in range(warmup):
        once()
    known = set(threading.enumerate())
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    totals = [_settled_total(known)] if total_refs else []
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            once()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    if total_refs:
        totals.append(_settled_total(known))
        for _ in range(rounds):
            once()
        totals.append(_settled_total(known))
        first, second = totals[1] - totals[0], totals[2] - totals[1]
        assert min(first, second) < rounds // 10, (
            f"{first} references more after {rounds} rounds, then {second} more after "
            f"{rounds} more")
    assert [sys.getrefcount(o) for o in watched] == counts
    assert grown < limit, f"{grown} bytes more after {rounds} rounds"


def assert_no_leaks(cases, watched=()):
    """assert_no_leak for each (fn, expect) of `cases`: fn returns when
    `expect` is None, else raises `expect` every time."""
    for fn, expect in cases:
        if expect is None:
            assert_no_leak(fn, watched)
        else:
            def once(fn=fn, expect=expect):
                with pytest.raises(expect):
                    fn()
            assert_no_leak(once, watched)
