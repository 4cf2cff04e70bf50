"""The certificate module when one of OpenSSL's allocations fails in a process's first
activation or first signature: the call raises CaError 5002 (or MemoryError) or
works, never blames the password, the file or the signing, and once nothing fails a
new activation signs.

Each failure runs in a child forked from a fresh interpreter that has only imported
the module, with OpenSSL's allocation functions of the preloaded failing library
(tests/cpp/allocfail/preload.cpp)."""
import json
import sys

import pytest

from support.ca import PASSWORD, allocfail_library, cert, pki, run_python, workdir  # noqa: F401

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")

pytestmark = [
    pytest.mark.skipif(sys.version_info[:2] != (3, 11), reason="the sweep runs on 3.11"),
    pytest.mark.skipif(DEBUG_INTERPRETER,
                       reason="the debug interpreter asserts on its own out-of-memory paths"),
]

# Every allocation of a call up to EVERY fails in turn; of the others SPREAD evenly
# spread ones.
EVERY = 300
SPREAD = 100
WIDTH = 8

SWEEP = r"""
import json, os, sys
import ctypes
from support.forksweep import Child
import kelvora.QELM.ca as ca

lib = ctypes.CDLL(%(lib)r)
lib.allocfail_ossl_disarm.restype = ctypes.c_long
args = (os.path.abspath("signer.p12"), %(password)r, "A123456789", "10.0.0.1")
case = %(case)r


def code_of(e):
    if isinstance(e, ca.CaError):
        return int(str(e).split()[1])
    return type(e).__name__


def prepare():
    if case == "object signature":
        return ca.PyQELMSign(*args)
    if case == "init_ca signature":
        ca.init_ca(*args[:2])
    return None


def call(signer):
    if case == "object activation":
        ca.PyQELMSign(*args)
    elif case == "init_ca activation":
        ca.init_ca(*args[:2])
    elif case == "object signature":
        signer.get_sign("first")
    else:
        ca.get_sign("first")


def afterwards():
    # a new activation with the right password, and a signature
    if case.startswith("init_ca"):
        ca.init_ca(*args[:2])
        return bool(ca.get_sign("again"))
    return bool(ca.PyQELMSign(*args).get_sign("again"))


def work(k):
    def run():
        # a working directory of its own: init_ca's properties file has one name
        os.mkdir("child%%d" %% k)
        os.chdir("child%%d" %% k)
        signer = prepare()
        lib.allocfail_ossl_arm(k)
        try:
            call(signer)
            outcome = 0
        except Exception as e:
            outcome = code_of(e)
        failed = lib.allocfail_ossl_disarm()
        try:
            again = afterwards()
        except Exception as e:
            again = code_of(e)
        return [k, outcome, failed, again]
    return run


assert lib.allocfail_ossl_hooked() == 1
total = Child(work(-1), stacks=False).result()[0][2]
points = list(range(min(total, %(every)d)))
rest = total - %(every)d
for i in range(min(max(rest, 0), %(spread)d)):
    points.append(%(every)d + i * rest // min(rest, %(spread)d))
results = []
running = []
for k in points:
    if len(running) == %(width)d:
        results.append((running[0][0],) + running.pop(0)[1].result())
    running.append((k, Child(work(k), stacks=False)))
results += [(k, ) + child.result() for k, child in running]
print("TOTAL", total)
for k, answer, how, err in results:
    print("POINT", json.dumps([k, answer, how, err[-400:]]))
"""


@pytest.mark.parametrize("case", ["object activation", "object signature",
                                  "init_ca activation", "init_ca signature"])
def test_first_use_failure_is_reported_as_memory_and_later_calls_work(case, cert, workdir):
    lib = allocfail_library()
    r = run_python(SWEEP % {"lib": lib, "password": PASSWORD, "case": case, "every": EVERY,
                            "spread": SPREAD, "width": WIDTH},
                   workdir, env={"LD_PRELOAD": lib}, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    total = int(next(l for l in lines if l.startswith("TOTAL")).split()[1])
    points = [json.loads(l.split(" ", 1)[1]) for l in lines if l.startswith("POINT")]
    assert total > 0 and points
    wrong = []
    failed_calls = 0
    memory = 0
    for k, answer, how, err in points:
        if how is not None or answer is None:
            wrong.append((k, how, err))
            continue
        _, outcome, failed, again = answer
        if failed == 0:
            continue
        failed_calls += 1
        memory += outcome in (5002, "MemoryError")
        if outcome not in (0, 5002, "MemoryError") or again is not True:
            wrong.append((k, outcome, again))
    assert wrong == []
    assert failed_calls > 0 and memory > 0
