"""The hostile sweep (tests/support/hostile/) over each of the seven modules, in a
child process per module: a crash, a hang or a fatal interpreter error fails that
module's case and names the call and the hook that were under way.

HOSTILE_ROUNDS sets its length (1 unless set; make refcheck runs more): round 0
strikes at one hook at a time, and at one collection made by the module's C code
at a time, round 1 at every firing and every collection, later rounds at the n-th
firing and every n-th collection; half of the callables get arguments made inside
the call, so that their dicts and lists are prey too. Run on 3.8 (the modules' interpreter, where
C(**d) hands the callee the caller's dict) and 3.11 (also Debian's debug build)."""
import os
import subprocess
import sys

import pytest

from support import finish, hostile, sanitizers, tagged
from support.broker import Broker
from kelvora.client import ENDPOINTS

pytestmark = pytest.mark.skipif(sys.version_info[:2] not in ((3, 8), (3, 11)),
                                reason="the sweep runs on 3.8 and 3.11")

ROUNDS = int(os.environ.get("HOSTILE_ROUNDS") or 1)
TIMEOUT = 120 + 60 * ROUNDS

ROW = hostile.ROW
# The broker's answers: each path answers in the shape its reader expects.
RESULTS = {
    "s_order_uri": ROW, "s_order_cancel_uri": ROW, "s_order_chqty_uri": ROW,
    "s_query_order_uri": [ROW, ROW],
    "s_list_code_uri": [ROW, ROW], "f_list_code_uri": {"content": [ROW, ROW]},
    "index_list_code_uri": {"001": "x", "002": "y"},
    "s_funds_uri": {"msg": "done", "profit_sums": {"profit_sum": [ROW]}},
    "s_unreal_pnl_uri": {"msg": "done", "unreal_sums": {
        "unreal_sum": [dict(ROW, unreal_details={"a": ROW, "b": [ROW]})]}},
    "s_real_pnl_uri": {"msg": "done", "profit_sums": {
        "profit_sum": [dict(ROW, profit_details={"a": ROW})]}},
}


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """One child per module, all started at once; each case waits for its own."""
    with Broker() as broker:
        for name, path in ENDPOINTS.items():
            result = RESULTS.get(name, dict(ROW, body=ROW))
            broker.answer(path, {"success": "true", "result": result})
        started = {m: start(m, broker.url, tmp_path_factory.mktemp("hostile")) for m in
                   hostile.MODULES}
        yield started, broker.url, tmp_path_factory
        for proc, _ in started.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def start(module, url, folder, only=None, rounds=ROUNDS):
    # The allocator's debug hooks fill freed memory, so that an object used after it
    # is freed crashes at once instead of reading what the churn left there.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               PYTHONMALLOC=sanitizers.debug_allocator())
    cmd = [sys.executable, "-m", "support.hostile", module, str(rounds), url]
    proc = subprocess.Popen(cmd + ([only] if only else []), cwd=folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc, folder


def outcome(proc):
    """(return code or "hang", the last call, the last hook, stderr, the calls made)."""
    rc, lines, err = finish(proc, TIMEOUT)
    calls, hooks = tagged(lines, "call"), tagged(lines, "hook")
    done = [ln for ln in lines if ln.startswith("done ")]
    return rc, (calls[-1] if calls else None), (hooks[-1] if hooks else None), err, done


@pytest.mark.parametrize("module", hostile.MODULES)
def test_hostile_arguments_never_crash(module, children):
    started, url, tmp = children
    rc, call, hook, err, done = outcome(started[module][0])
    if rc == 0 and done:
        return
    # Once more with that callable alone: does it fail by itself?
    target = call.split(" ")[0] if call else None
    again = None
    if target:
        proc, _ = start(module, url, tmp.mktemp("again"), only=target)
        again = outcome(proc)[0]
    pytest.fail(f"{module}: exit {rc} during {call!r}, last hook {hook!r}; "
                f"{target} alone: exit {again}\n{err[-3000:]}")
