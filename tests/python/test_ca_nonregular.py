"""kelvora.QELM.ca: a certificate path that names a FIFO or a folder fails at once with
CaError, as a missing certificate does, and leaves nothing behind.

Each call runs in a child interpreter under a time limit: a call that waited for a
writer of the FIFO would hold the interpreter lock, so no thread of this process
could end the wait, and the suite would hang instead of failing."""
import os
import re
import stat

import pytest

from support.ca import IP, PASSWORD, PERSON_ID, leftovers, run_python, workdir  # noqa: F401

CALLS = {
    "init_ca": "ca.init_ca({path!r}, {pwd!r})",
    "PyQELMSign": "ca.PyQELMSign({path!r}, {pwd!r}, {pid!r}, {ip!r})",
}

SCRIPT = """
import kelvora.QELM.ca as ca
try:
    {call}
except ca.CaError as e:
    print("CaError:", e)
else:
    print("no error")
"""

MAKE = {
    "fifo": (os.mkfifo, stat.S_ISFIFO),
    "folder": (os.mkdir, stat.S_ISDIR),
}


def run_call(call, path, cwd):
    code = SCRIPT.format(call=CALLS[call].format(path=path, pwd=PASSWORD, pid=PERSON_ID, ip=IP))
    return run_python(code, cwd, timeout=60)


@pytest.mark.parametrize("kind", sorted(MAKE))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_non_regular_certificate_fails_like_a_missing_one(workdir, call, kind):
    missing = run_call(call, "missing.p12", workdir)
    assert re.search(r"^CaError: ERR_\w+ 1102 \S", missing.stdout, re.M), missing.stdout + missing.stderr

    make, is_kind = MAKE[kind]
    make("cert.p12")
    r = run_call(call, "cert.p12", workdir)
    assert r.returncode == 0, r.stderr
    assert re.search(r"^CaError: ERR_\w+ 1102 \S", r.stdout, re.M), r.stdout + r.stderr
    assert is_kind(os.lstat("cert.p12").st_mode)
    assert leftovers() == []
