"""Memory running out at the first call of a process and while a module loads, and a
load tried again after it failed: the certificate module and the market record
modules (tick, depth).

Each case runs in a fresh interpreter that makes ready what the case needs, then forks
once per allocation number k: the forked process fails its k-th allocation from the
start of the call (or import) on, so every call starts as the first of its process.
The call must end with its normal result, MemoryError or the module's own error, never
a crash; then the same call, unhindered, must work in that process. The sweep runs
until the call ends normally for many k in a row, past its last allocation."""
import functools
import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.ca import PASSWORD, cert, leftovers, pki, run_python, workdir  # noqa: F401
from support.records import MARKETS

_testcapi = pytest.importorskip("_testcapi")
from support.forksweep import (DEBUG_INTERPRETER, LOST_EXCEPTION, ON_DEBUG_INTERPRETER,  # noqa: E402
                               setdefault_fails_cleanly)

pytestmark = pytest.mark.skipif(DEBUG_INTERPRETER, reason=ON_DEBUG_INTERPRETER)

# The child's driver. SETUP makes ready what the call needs and defines again() (what
# must work afterwards, returning a text to compare); ATTEMPT is the call. The frames
# that the call returns through have their frame objects made before memory runs out:
# 3.11 loses the error when it cannot make one while an exception passes. The forking
# and the run of k are support.forksweep's; a few forked processes run side by side,
# each in a folder of its own when OWN_FOLDER is set.
DRIVER = r'''
import json, os, sys, _testcapi
from support.forksweep import WIDTH, in_child, make_decimal_context, until_normal

make_decimal_context()
%(setup)s

def attempt(k):
    sys._getframe()
    if k is not None:
        _testcapi.set_nomemory(k, k + 1)
%(attempt)s

def outcome_of(error):
    if error is None:
        return "ok"
    return "%%s: %%s" %% (type(error).__name__, error)

def child(k):
    sys._getframe()
    try:
        if %(own_folder)s:
            folder = "k%%s" %% k
            os.mkdir(folder)
            os.chdir(folder)
        error = None
        try:
            attempt(k)
        except BaseException as e:
            error = e
        _testcapi.remove_mem_hooks()
        if error is None and k is not None and not %(again_always)s:
            return ["ok", NOT_TRIED]
        return [outcome_of(error), again()]
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return ["?", "again failed: " + outcome_of(e)]

NOT_TRIED = "not tried: nothing failed"

def report(ended):
    answer, how, err = ended
    if how is not None or not isinstance(answer, list):
        return ["crashed (%%s)" %% (how or answer), None]
    return answer

normal = report(in_child(lambda: child(None)))
results = [report(e) for e in until_normal(
    child, lambda a: isinstance(a, list) and a[0] == normal[0], 25, 20000, width=WIDTH)]
print("RESULT " + json.dumps({"normal": normal, "results": results}))
'''


# What the driver reports for again() where it runs only after a failure.
NOT_TRIED = "not tried: nothing failed"


def sweep(setup, attempt, cwd=None, again_always=True):
    """Runs the driver in a fresh interpreter (in `cwd`, each forked process in a folder
    of its own there); its normal report and the report of each k. Unless
    `again_always`, again() runs only where the call failed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = DRIVER % {"setup": textwrap.dedent(setup),
                     "attempt": textwrap.indent(textwrap.dedent(attempt), "    "),
                     "own_folder": cwd is not None, "again_always": again_always}
    run = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    line = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")][-1]
    found = json.loads(line[len("RESULT "):])
    return found["normal"], found["results"]


def check_sweep(normal, results, expected_again):
    """No k crashes, and the call works afterwards in that process; memory ran out in the
    call at least once. An outcome other than the normal one is an exception: MemoryError,
    or where the interpreter itself reports memory it could not get otherwise (a lock it
    could not make, a path it could not read) its own error; never a SystemError of the
    module's, the mark of an error lost or of state left half made."""
    assert normal[1] == expected_again, normal
    bad = [(k, r) for k, r in enumerate(results)
           if (r[1] != expected_again and r[1] != NOT_TRIED) or r[0].startswith(("crashed", "?"))
           or (r[0].startswith("SystemError") and not LOST_EXCEPTION.match(r[0]))
           or (r[0] != normal[0] and r[0] == "ok")]
    assert bad == [], bad[:5]
    assert any(r[0].startswith("MemoryError") for r in results)


# --- the certificate module: first calls ------------------------------------------------

CA_SETUP = """
import kelvora.QELM.ca as ca
"x".encode("big5"), "x".encode("utf-8")  # the codecs' own first use
PASSWORD = %(password)r
CERT = os.path.abspath("signer.p12")
ARGS = (CERT, PASSWORD, "A123456789", "10.0.0.1")

def leftovers():
    return [n for n in os.listdir(".") if n.startswith("p7Sign.properties")]
"""

# (name, setup, the call, again's body, what again returns)
FIRST_CALLS = [
    ("sign", "signer = ca.PyQELMSign(*ARGS)", "signer.sign('buy 2330')",
     "r = signer.sign('buy 2330')\n"
     "return ('quoted' if '%2' in r else r, leftovers())",
     ["quoted", []]),
    ("construct", "", "ca.PyQELMSign(*ARGS)",
     "s = ca.PyQELMSign(*ARGS)\n"
     "return (s.is_activate(), s.get_quote_sign('x')[:0], leftovers())",
     [True, "", []]),
    ("init_ca", "", "ca.init_ca(CERT, PASSWORD)",
     "return (ca.init_ca(CERT, PASSWORD), type(ca.get_sign('x')).__name__, leftovers())",
     [0, "bytes", []]),
    # the process-wide signer never loaded: CaError, its code read from the error table
    ("get_sign_unset", "", "ca.get_sign('x')",
     "try:\n"
     "    ca.get_sign('x')\n"
     "except ca.CaError as e:\n"
     "    return str(e).split()[1]",
     "5010"),
    ("read_error_code_dict", "from pathlib import Path\nfolder = Path(ca.__file__).parent",
     "ca.read_error_code_dict(folder)",
     "return sorted(ca.read_error_code_dict(folder)[5208])",
     ["error", "error_msg"]),
    ("raise_error", "table = {5208: {'error': 'ERR_X', 'error_msg': 'wrong'}}",
     "ca.raise_error(5208, table)",
     "try:\n"
     "    ca.raise_error(5208, table)\n"
     "except ca.CaError as e:\n"
     "    return str(e)",
     "ERR_X 5208 wrong"),
]


def again_function(body):
    return "\ndef again():\n" + textwrap.indent(body, "    ") + "\n"


@pytest.mark.parametrize("name, setup, call, again, expected", FIRST_CALLS,
                         ids=[c[0] for c in FIRST_CALLS])
def test_certificate_first_calls_when_memory_runs_out(cert, workdir, name, setup, call, again,
                                                       expected):
    setup = CA_SETUP % {"password": PASSWORD} + setup + "\n" + again_function(again)
    normal, results = sweep(setup, call, cwd=workdir)
    check_sweep(normal, results, expected)
    assert leftovers() == []


# --- imports tried again -----------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def setdefault_breaks_dicts():
    """Whether the interpreter's dict.setdefault, when memory runs out while it grows the
    dict, goes on as if it had inserted (3.13.0): the dict is broken, and the next growth
    crashes. type() fills a new class's dict that way, so such an interpreter crashes
    wherever a class is made, whatever the module does."""
    return not setdefault_fails_cleanly()


def skip_where_classes_cannot_be_made():
    if setdefault_breaks_dicts():
        pytest.skip("this interpreter breaks a class's dict when memory runs out as type() "
                    "fills it")


# The load is the module's init run through the import system's own step for it
# (_imp.create_dynamic), without the module locks around it: memory running out in those
# leaves the lock of the name taken on 3.8 to 3.10, so that the next import waits for
# good. The init loads what it imports through the import system as an import does.
# What again() imports goes the whole way; it runs where the init failed. (Where the init
# succeeds, the interpreter may still fail to set __file__ and go on without it.)

def test_certificate_module_imports_again_after_a_failed_import(cert, workdir):
    skip_where_classes_cannot_be_made()
    # What the module imports when it loads is imported before, so that the sweep strikes
    # the module's own allocations.
    setup = ("import _imp, importlib, importlib.util, sys, time, xxhash, pathlib, threading\n"
             "import urllib.parse\n"
             "FOUND = importlib.util.find_spec('kelvora.QELM.ca')\n"
             + CA_SETUP.replace("import kelvora.QELM.ca as ca\n", "") % {"password": PASSWORD}
             + again_function("ca = importlib.import_module('kelvora.QELM.ca')\n"
                              "s = ca.PyQELMSign(*ARGS)\n"
                              "return (ca.P7SIGN_PROPS.splitlines()[0],"
                              " s.get_quote_sign('x')[:0], leftovers())"))
    normal, results = sweep(setup, "_imp.create_dynamic(FOUND)", cwd=workdir, again_always=False)
    check_sweep(normal, results, ["LOG.path = logs", "", []])


def attempts_of(code, cwd=None):
    """What a fresh interpreter running `code` prints of its two attempts."""
    run = run_python(textwrap.dedent(code), cwd)
    assert run.returncode == 0, run.stderr[-2000:]
    return [l for l in run.stdout.splitlines() if l.startswith(("FIRST", "SECOND"))]


def test_certificate_module_imports_again_after_a_late_error(cert, workdir):
    """A setting of the wrong form fails the import after the type, the imports and the
    names are made; set right, the next import works."""
    lines = attempts_of("""
        import os
        os.environ["KELVORA_PSWD_LICENSE"] = "not hexadecimal"
        try:
            import kelvora.QELM.ca
        except ValueError as e:
            print("FIRST", e)
        del os.environ["KELVORA_PSWD_LICENSE"]
        import kelvora.QELM.ca as ca
        s = ca.PyQELMSign("signer.p12", %r, "A123456789", "10.0.0.1")
        print("SECOND", s.is_activate(), len(s.get_sign("x")) > 100)
        """ % PASSWORD, cwd=workdir)
    assert lines == ["FIRST KELVORA_PSWD_LICENSE must be 128 hexadecimal digits",
                     "SECOND True True"]
    assert leftovers() == []


def test_certificate_module_imports_tried_again_keep_their_keyword_names(workdir):
    """Each attempt makes the module's tables of keyword names only where an earlier one
    has not: the names they hold gain no reference from the attempts after the first.
    (Interpreters from 3.12 on make interned names immortal, where the count stays put
    in any case.)"""
    lines = attempts_of("""
        import os, sys
        os.environ["KELVORA_PSWD_LICENSE"] = "not hexadecimal"
        names = [sys.intern(n) for n in ("safe", "ca_path_folder", "p7b_path", "daemon")]

        def attempt():
            try:
                import kelvora.QELM.ca
            except ValueError:
                pass

        attempt()
        first = [sys.getrefcount(n) for n in names]
        for _ in range(20):
            attempt()
        print("FIRST", [sys.getrefcount(n) for n in names] == first)
        del os.environ["KELVORA_PSWD_LICENSE"]
        import kelvora.QELM.ca as ca
        print("SECOND", ca.quote.__name__)
        """, cwd=workdir)
    assert lines == ["FIRST True", "SECOND quote"]


def parsed_messages(m):
    """Each parser of the market module with its sample message, and the dict form of
    the record it makes here."""
    out = []
    for _, (cls, method, fields, _) in sorted(m.parsers.items()):
        args = m.sample(fields)
        out.append((cls.__name__, method, args, repr(getattr(cls, method)(**args).to_dict())))
    return out


RECORD_SETUP = """
import _imp, importlib, importlib.util, typing, datetime, decimal
import kelvora.backend.solace.utils
NAME = "kelvora.backend.solace.%s"
MESSAGES = %r

def parse_all(module):
    return [repr(getattr(getattr(module, cls), method)(**args).to_dict())
            for cls, method, args, _ in MESSAGES]

def again():
    return parse_all(importlib.import_module(NAME))
"""


@pytest.mark.parametrize("m", MARKETS, ids=str)
def test_market_module_imports_again_after_a_failed_import(m):
    """The classes, their parsers and the module's state are made whole again by the
    next import, wherever the last one failed. (What the module imports is imported
    before, so that the sweep strikes the module's own allocations.)"""
    skip_where_classes_cannot_be_made()
    messages = parsed_messages(m)
    setup = RECORD_SETUP % (m.name, messages) + "FOUND = importlib.util.find_spec(NAME)\n"
    normal, results = sweep(setup, "_imp.create_dynamic(FOUND)", again_always=False)
    check_sweep(normal, results, [expected for *_, expected in messages])


@pytest.mark.parametrize("m", MARKETS, ids=str)
def test_market_module_imports_again_after_its_host_failed_it(m):
    """The host's utils missing once fails the import; back, the next import works."""
    messages = parsed_messages(m)
    lines = attempts_of("""
        import importlib, sys
        sys.modules["kelvora.backend.solace.utils"] = None
        try:
            importlib.import_module("kelvora.backend.solace.%s")
        except ImportError as e:
            print("FIRST", type(e).__name__)
        del sys.modules["kelvora.backend.solace.utils"]
        module = importlib.import_module("kelvora.backend.solace.%s")
        for cls, method, args, expected in %r:
            record = getattr(getattr(module, cls), method)(**args)
            print("SECOND", repr(record.to_dict()) == expected)
        # the namespace of the failed attempt is let go: what is left under the module's
        # name holds its classes (its own, and the copy the interpreter keeps of it)
        import gc
        gc.collect()
        print("SECOND", [sorted(o) for o in gc.get_objects() if type(o) is dict
                         and o.get("__name__") == module.__name__
                         and o.get(%r) is not module.%s] == [])
        """ % (m.name, m.name, messages, m.base.__name__, m.base.__name__))
    assert lines == ["FIRST ModuleNotFoundError"] + ["SECOND True"] * (len(messages) + 1)


@pytest.mark.parametrize("m", MARKETS, ids=str)
def test_market_parsers_first_calls_when_memory_runs_out(m):
    """The first parse of each kind of message in a process."""
    messages = parsed_messages(m)
    setup = RECORD_SETUP % (m.name, messages) + "module = importlib.import_module(NAME)\n"
    call = """
        for cls, method, args, _ in MESSAGES:
            getattr(getattr(module, cls), method)(**args).to_dict()
        """
    normal, results = sweep(setup, call)
    check_sweep(normal, results, [expected for *_, expected in messages])
