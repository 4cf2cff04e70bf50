"""The memory sweep (tests/support/nomemory.py) over each of the seven modules, in a
child process per module: for every function, method and constructor, and for the
module's import, one allocation at a time fails in a forked child where the call has
not run before, and the call is then made again normally. A crash, a hang, a
SystemError or a result unlike an undisturbed call's fails that module's case, which
names the callable and the allocation (k); the first of them is run once more alone,
in a fresh process. The interpreter's own fatal errors are counted apart.

NOMEMORY_ROUNDS sets its length (1 unless set; make refcheck runs more): a call is
failed at every one of its allocations up to 36 per round, and above that at the
first and last ones and an even spread between; 0 fails every allocation of every
call. Run on 3.8 (the modules' interpreter) and 3.11, whose _testcapi fails the
allocations (set_nomemory)."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("_testcapi", reason="the interpreter has no _testcapi to fail allocations")
from support import finish, nomemory, tagged  # noqa: E402
from support.forksweep import DEBUG_INTERPRETER, ON_DEBUG_INTERPRETER  # noqa: E402
from support.broker import Broker  # noqa: E402
from kelvora.client import ENDPOINTS  # noqa: E402
from test_hostile import RESULTS, ROW  # noqa: E402

pytestmark = [pytest.mark.skipif(sys.version_info[:2] not in ((3, 8), (3, 11)),
                                 reason="the sweep runs on 3.8 and 3.11"),
              pytest.mark.skipif(DEBUG_INTERPRETER, reason=ON_DEBUG_INTERPRETER)]

ROUNDS = int(os.environ.get("NOMEMORY_ROUNDS") or 1)
BOUND = 36 * ROUNDS
TIMEOUT = 3600 if not ROUNDS else 180 + 120 * ROUNDS


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Two children per module (its import; its callables), all started at once;
    each case waits for its own."""
    with Broker() as broker:
        for name, path in ENDPOINTS.items():
            broker.answer(path, {"success": "true",
                                 "result": RESULTS.get(name, dict(ROW, body=ROW))})
        started = {m: [start(m, broker.url, tmp_path_factory.mktemp("nomemory"), part)
                       for part in ("import", "calls")] for m in nomemory.MODULES}
        yield started, broker.url, tmp_path_factory
        for proc in (p for pair in started.values() for p in pair):
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def start(module, url, folder, only=None, k=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cmd = [sys.executable, "-m", "support.nomemory", module, str(BOUND), url]
    if only:
        cmd += [only] + ([str(k)] if k is not None else [])
    return subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def outcome(proc):
    """(return code or "hang", the lines of failed cases, the last line, stderr)."""
    rc, lines, err = finish(proc, TIMEOUT)
    done = [ln for ln in lines if ln.startswith("done ")]
    return rc, tagged(lines, "fail"), (done[-1] if done else None), err


@pytest.mark.parametrize("module", nomemory.MODULES)
def test_memory_running_out_is_an_error(module, children):
    started, url, tmp = children
    ends = [outcome(proc) for proc in started[module]]
    rcs = [e[0] for e in ends]
    failed = [f for e in ends for f in e[1]]
    done = "; ".join(e[2] or "unfinished" for e in ends)
    err = "\n".join(e[3][-1000:] for e in ends if e[0] != 0)
    if rcs == [0, 0] and all(e[2] for e in ends) and not failed:
        return
    # The first failed case once more, in a fresh process with that callable alone.
    again = ""
    if failed:
        name, _, rest = failed[0].partition(" k=")
        k = rest.split(":")[0]
        only = "import" if name.startswith("import ") else name.split(" on ")[0]
        proc = start(module, url, tmp.mktemp("again"), only, int(k) if k.isdigit() else None)
        a_rc, a_failed, _, _ = outcome(proc)
        again = f"\n{failed[0].split(':')[0]} alone: exit {a_rc}, " + (
            f"fails again: {a_failed[0][:300]}" if a_failed else "passes")
    shown = "\n".join(f[:400] for f in failed[:40])
    more = f"\n... and {len(failed) - 40} more" if len(failed) > 40 else ""
    pytest.fail(f"{module}: exit {rcs}, {done}; {len(failed)} cases failed:\n"
                f"{shown}{more}{again}\n{err}")
