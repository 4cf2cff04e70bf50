"""Checks that repeated calls into a native module leak no references."""
import gc
import sys
import tracemalloc

import pytest


# A debug interpreter counts every reference it holds: there a leaked reference to any
# object, shared ones included, shows in the total.
total_refs = getattr(sys, "gettotalrefcount", None)


def assert_no_leak(once, watched=(), warmup=50, rounds=2000, limit=64 * 1024):
    """Runs `once` many times: the reference counts of the `watched` objects
    stay as they were, the memory traced over the rounds grows by less than
    `limit` bytes, and on a debug interpreter the total of references grows by
    less than one per ten rounds."""
    for _ in range(warmup):
        once()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    refs = total_refs() if total_refs else 0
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
        more = total_refs() - refs
        assert more < rounds // 10, f"{more} references more after {rounds} rounds"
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
