"""What a host package ships: `cmake --install <build> --prefix DIR` puts the seven modules of
the build's interpreter into the package tree under DIR, with cError.h and P7B/ beside the
certificate module, and nothing else; the modules load from there into a host package that
stands elsewhere."""
import importlib.machinery
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import MODULES

ROOT = Path(__file__).resolve().parents[2]

PACKAGES = ["kelvora", "kelvora.backend", "kelvora.backend.http", "kelvora.backend.http.stock",
            "kelvora.backend.solace", "kelvora.QELM"]


@pytest.fixture(scope="module")
def build():
    """The build folder of the package under test (build/, build/py3.x, ...)."""
    import kelvora
    package = Path(kelvora.__file__).resolve().parents[1]
    folder = package.parent
    if package.name != "python" or not (folder / "cmake_install.cmake").is_file():
        pytest.skip("the package under test is not a build's")
    return folder


@pytest.fixture(scope="module")
def installed(build, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return prefix


def test_the_deliverables_and_nothing_else(build, installed):
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    bundles = build / "python" / "kelvora" / "QELM" / "P7B"
    expected = {m.replace(".", "/") + suffix for m in MODULES}
    expected |= {"kelvora/QELM/cError.h"}
    expected |= {"kelvora/QELM/P7B/" + p.name for p in bundles.iterdir()}
    files = {str(p.relative_to(installed)) for p in installed.rglob("*") if p.is_file()}
    assert files == expected
    assert (installed / "kelvora" / "QELM" / "P7B").is_dir()
    assert (installed / "kelvora/QELM/cError.h").read_bytes() == \
        (ROOT / "kelvora/QELM/cError.h").read_bytes()


def test_the_modules_load_from_the_host_package_tree(installed):
    """A child interpreter with the host stand-ins of the source tree (not the build's
    package) on its path: each package of the host gets the installed folder of its name, as
    if the files were copied into it, and every module loads from there."""
    code = """
import importlib, os, sys
from pathlib import Path
prefix = sys.argv[1]
for name in %r:
    importlib.import_module(name).__path__.insert(0, os.path.join(prefix, *name.split(".")))
for name in %r:
    print(importlib.import_module(name).__file__)
import kelvora.QELM.ca as ca
from kelvora.backend.error import ServerError
print(ca.read_error_code_dict(Path(ca.__file__).parent)[5208]["error"], ServerError(1, "x"))
""" % (PACKAGES, MODULES)
    import kelvora
    built = str(Path(kelvora.__file__).resolve().parents[1])
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                 if p and os.path.abspath(p) != built]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "host")] + inherited),
               PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run([sys.executable, "-c", code, str(installed)], cwd=str(installed),
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [Path(f).parent for f in lines[:-1]] == \
        [installed.joinpath(*m.split(".")[:-1]) for m in MODULES]
    assert lines[-1] == "ERR_PFX_PASSWORD 1 : x"
