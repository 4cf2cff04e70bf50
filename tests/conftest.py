"""A suite run by hand from a checkout after `make build` (`python3 -m pytest
tests/python/test_x.py`) gets what its ctest entry gives it through the environment:
the built package, the suites' helpers (this folder) and the test-only modules of
the build made for the running interpreter (build/, or build/py3.x for another one;
else the same in build-werror/), on its own import path and in PYTHONPATH for the
interpreters it starts, and the build's test PKI (build/testpki) in KELVORA_TESTPKI,
made afresh when it is missing or not current, as the GoogleTest programs do
(tests/cpp/testpki.h). An import path that already holds a built package (the ctest
entries) is left as it is."""
import importlib.machinery
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# One of the built modules, as the running interpreter names its file.
_PROBE = os.path.join("kelvora", "backend",
                      "error" + importlib.machinery.EXTENSION_SUFFIXES[0])


def _built(folder):
    return os.path.isfile(os.path.join(folder, _PROBE))


def _own_build():
    """The build folder made for the running interpreter and the folder of its build
    (build/ of make build, or build-werror/ of CI's WERROR=1), or (None, None)."""
    version = "py%d.%d" % sys.version_info[:2]
    for top in (os.path.join(ROOT, "build"), os.path.join(ROOT, "build-werror")):
        for folder in (top, os.path.join(top, version)):
            if _built(os.path.join(folder, "python")):
                return folder, top
    return None, None


def _current(folder):
    """Whether the test PKI in `folder` was made by the present generator less than a day
    ago (its CRLs' next updates are a week from when it was made)."""
    try:
        made = os.stat(os.path.join(folder, "manifest.txt")).st_mtime
    except FileNotFoundError:
        return False
    generator = os.stat(os.path.join(HERE, "support", "testpki.py")).st_mtime
    return made >= generator and time.time() - made < 24 * 3600


def _test_pki(top):
    """The build's test PKI folder, made when needed; None where it cannot be made
    (the generator needs the cryptography package)."""
    folder = os.path.join(top, "testpki")
    if not _current(folder):
        from support import testpki
        try:
            testpki.generate(folder)
        except ModuleNotFoundError:
            return None
    return folder


if not any(_built(p or ".") for p in sys.path):
    _build, _top = _own_build()
    if _build is not None:
        _paths = [os.path.join(_build, "python"), HERE, os.path.join(_build, "testmods")]
        sys.path[:0] = _paths
        os.environ["PYTHONPATH"] = os.pathsep.join(
            _paths + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        if not os.environ.get("KELVORA_TESTPKI"):
            _pki = _test_pki(_top)
            if _pki:
                os.environ["KELVORA_TESTPKI"] = _pki
