"""kelvora.QELM.ca.PyQELMSign: the signature pool and its thread."""
import threading
from concurrent.futures import ThreadPoolExecutor
import time as real_time

import pytest

import kelvora.QELM.ca as ca
from support.ca import (IP, PASSWORD, PERSON_ID, b64_of_quoted, cert, pki, run_python,  # noqa: F401
                        verify_with_cryptography, verify_with_openssl, workdir)

FIX = PERSON_ID + IP


class Clock:
    """The module's time: the real clock, but sleeps are recorded and kept short."""

    def __init__(self):
        self.sleeps = []

    def time(self):
        return real_time.time()

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        real_time.sleep(0.005)


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(ca, "time", c)
    return c


@pytest.fixture
def gated():
    """A subclass whose pool thread waits at a gate before each batch and records them."""
    class Gated(ca.PyQELMSign):
        gate = threading.Event()
        asked = []
        added = []

        def gen_store_sign(self, count):
            pool_thread = threading.current_thread() is not threading.main_thread()
            if pool_thread:
                self.asked.append(count)
                self.gate.wait()
            super().gen_store_sign(count)
            if pool_thread:
                self.added.append(count)
    yield Gated
    Gated.gate.set()  # let a waiting pool thread go on


def wait_for(cond, timeout=30):
    end = real_time.monotonic() + timeout
    while not cond():
        assert real_time.monotonic() < end, "timed out"
        real_time.sleep(0.005)


def content_time(sig, plain=""):
    """The time at the end of a pooled signature's text."""
    content = verify_with_cryptography(b64_of_quoted(sig)).decode()
    assert content.startswith(FIX + plain)
    return float(content[len(FIX + plain):])


def drain(obj):
    out = []
    while True:
        try:
            out.append(obj.sign())
        except IndexError:
            return out


@pytest.mark.parametrize("store, batch, settles", [(20, 2, 20), (25, 2, 26), (5, 1, 5), (1, 1, 1)])
def test_pool_fills_in_batches(cert, clock, gated, store, batch, settles):
    gated.gate.clear()
    obj = gated(cert, PASSWORD, PERSON_ID, IP, store=store)
    wait_for(lambda: gated.asked)
    with pytest.raises(IndexError):  # nothing pooled before the first batch is in
        obj.sign()
    gated.gate.set()
    wait_for(lambda: sum(gated.added) >= settles)
    passes = len(clock.sleeps)
    wait_for(lambda: len(clock.sleeps) >= passes + 5)
    gated.gate.clear()  # from here on nothing joins the pool
    assert gated.added == [batch] * (settles // batch) and gated.asked[:len(gated.added)] == gated.added
    assert set(clock.sleeps) == {1}
    pooled = drain(obj)
    assert len(pooled) == settles == len(set(pooled))
    times = [content_time(s) for s in pooled]
    assert times == sorted(times, reverse=True)  # newest first


def test_sign_takes_from_the_pool_only(cert, clock, gated, pki, workdir):
    gated.gate.clear()
    obj = gated(cert, PASSWORD, PERSON_ID, IP, store=30)
    wait_for(lambda: gated.asked)
    assert obj.gen_store_sign(3) is None  # by the caller: whole batch at once
    first, second = obj.sign("x"), obj.sign()
    assert content_time(first) > content_time(second)  # neither signs "x"
    assert verify_with_openssl(b64_of_quoted(first), pki, workdir).startswith(FIX.encode())
    assert obj.sign_speedup()
    with pytest.raises(IndexError):
        obj.sign_speedup()
    obj.gen_store_sign(0)
    obj.gen_store_sign(-2)
    with pytest.raises(IndexError):
        obj.sign()


def test_concurrent_takers_never_share_a_signature(cert, clock):
    obj = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP, store=40)
    taken, errors = [], []
    lock = threading.Lock()
    wanted = 240

    def taker():
        try:
            while True:
                with lock:
                    if len(taken) >= wanted:
                        return
                try:
                    s = obj.sign()
                except IndexError:
                    real_time.sleep(0.001)
                    continue
                with lock:
                    taken.append(s)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=taker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert len(taken) >= wanted and len(set(taken)) == len(taken)
    for s in taken:
        content_time(s)


def test_signing_afresh_without_a_pool(cert):
    obj = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    a, b = obj.sign("x"), obj.sign(plain_text="x")
    assert a != b
    assert content_time(a, "x") <= content_time(b, "x")
    assert content_time(obj.gen_sign(None), "None")
    assert content_time(obj.gen_sign(), "")
    for method in (obj.sign, obj.gen_sign):
        with pytest.raises(TypeError, match=r"^Argument 'plain_text' has incorrect type "
                                            r"\(expected str, got int\)$"):
            method(5)


def test_pool_thread_is_a_daemon_and_survives_shutdown(workdir, cert):
    """The interpreter ends while the pool thread is busy signing or asleep."""
    code = ("import sys, time, threading\n"
            "import kelvora.QELM.ca as ca\n"
            "s = ca.PyQELMSign('signer.p12', %r, 'A123456789', '10.0.0.1', store=100000)\n"
            "assert any(t.daemon for t in threading.enumerate())\n"
            "time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else %%s)\n" % PASSWORD)
    for delay in [i * 0.03 for i in range(10)] + [0.5]:
        r = run_python(code % delay, workdir)
        assert r.returncode == 0, (delay, r.stderr)
        assert r.stderr == "", (delay, r.stderr)


# Pool threads that signed, asleep until the process's exit handlers run. No log folder can be
# made (a file holds its name), so the library holds its lines and writes them to standard
# output as the process exits, its last step before OpenSSL's clean-up. Standard output is a
# pipe that each pool thread, after its first batch, reads one byte from: the lines wake the
# threads one after another, and Python ends each as it asks for the lock, while the main
# thread goes on through the exit handlers. (The held lines stay far below a pipe's size.)
EXIT_WAKE = """\
import os, threading, time
%s
import kelvora.QELM.ca as ca
r, w = os.pipe()
os.dup2(w, 1)
os.close(w)
asleep = threading.Semaphore(0)


class Clock:
    time = staticmethod(time.time)

    @staticmethod
    def sleep(seconds):
        asleep.release()
        os.read(r, 1)


ca.time = Clock()
signers = [ca.PyQELMSign('signer.p12', %r, 'A123456789', '10.0.0.1', store=1) for _ in range(24)]
for _ in signers:
    asleep.acquire()
"""


@pytest.mark.parametrize("first", ["", "import ssl"], ids=["library_first", "ssl_first"])
def test_pool_threads_end_during_the_exit_handlers(workdir, cert, first):
    """Threads ended amid the exit handlers leave OpenSSL's clean-up alone, whether the library
    or Python's ssl module initialised OpenSSL (and registered that clean-up) first. While the
    threads kept OpenSSL state from their signatures, a third to a half of these processes died
    of a double free or a fault on 3.9 to 3.12."""
    (workdir / "logs").write_text("")
    code = EXIT_WAKE % (first, PASSWORD)
    with ThreadPoolExecutor(4) as runs:
        results = list(runs.map(lambda _: run_python(code, workdir), range(16)))
    for r in results:
        assert (r.returncode, r.stderr) == (0, "")
