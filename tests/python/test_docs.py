"""The API reference (docs/api.md) against the built modules: it names every public name of
each module, its entries name nothing a module lacks, and its worked example runs as
written."""
import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
API = ROOT / "docs" / "api.md"

MODULES = [
    "kelvora.backend.error",
    "kelvora.backend.http.stock.order",
    "kelvora.backend.http.account",
    "kelvora.backend.http.contract",
    "kelvora.backend.solace.tick",
    "kelvora.backend.solace.depth",
    "kelvora.QELM.ca",
]


def _text():
    return API.read_text(encoding="utf-8")


def _sections():
    """The text under each module's heading ("## `kelvora...`"), fenced blocks left out."""
    parts = re.split(r"^## `([\w.]+)`\s*$", _text(), flags=re.M)
    found = {}
    for name, body in zip(parts[1::2], parts[2::2]):
        found[name] = re.sub(r"^```.*?^```", "", body, flags=re.M | re.S)
    return found


def _own_classes(module):
    return [v for v in vars(module).values()
            if isinstance(v, type) and v.__module__ == module.__name__]


def _public_names(module):
    """Every name of the module's namespace and of the classes it defines, but the dunders.
    Names with one leading underscore are public here: the raw requests (_place_stock_order),
    the account module's host query functions and the records' _transform_raw are part of
    the interface the host uses and may rebind."""
    names = [k for k in vars(module) if not k.startswith("__")]
    for cls in _own_classes(module):
        names += [k for k in vars(cls) if not k.startswith("__")]
    return names


def _code_identifiers(section):
    """The identifiers written inside inline code spans."""
    spans = re.findall(r"`([^`]+)`", section)
    return {w for s in spans for w in re.findall(r"[A-Za-z_]\w*", s)}


def test_every_module_has_a_section():
    assert sorted(_sections()) == sorted(MODULES)


@pytest.mark.parametrize("name", MODULES)
def test_every_public_name_is_documented(name):
    module = importlib.import_module(name)
    written = _code_identifiers(_sections()[name])
    missing = sorted(set(_public_names(module)) - written)
    assert missing == [], "%s: not in docs/api.md: %s" % (name, ", ".join(missing))


@pytest.mark.parametrize("name", MODULES)
def test_every_entry_names_something_that_exists(name):
    """An entry ("- `name(...)`: ...") is a name of the module or of one of its classes."""
    module = importlib.import_module(name)
    classes = _own_classes(module)
    entries = re.findall(r"^\s*- `([A-Za-z_]\w*)", _sections()[name], flags=re.M)
    assert entries
    unknown = [e for e in entries
               if not hasattr(module, e) and not any(hasattr(c, e) for c in classes)]
    assert unknown == []


def test_the_public_names_rule_sees_the_interface():
    """The rule above covers what a host reaches: raw requests, class members, record slots,
    module constants and the names bound at load."""
    found = {n: set(_public_names(importlib.import_module(n))) for n in MODULES}
    assert {"_place_stock_order", "_query_stock_order", "log", "oprops"} <= \
        found["kelvora.backend.http.stock.order"]
    assert {"update", "data", "_query_margin"} <= found["kelvora.backend.http.account"]
    assert {"_transform_raw", "from_content_odd", "intraday_odd", "pct_chg"} <= \
        found["kelvora.backend.solace.tick"]
    assert {"first_derived_bid_vol", "to_dict"} <= found["kelvora.backend.solace.depth"]
    assert {"P7SIGN_PROPS", "sign_speedup", "CaError", "xxhash"} <= found["kelvora.QELM.ca"]


def test_worked_example_runs_as_written(tmp_path):
    """The certificate module's example: its shell and Python blocks, run in order, with the
    interpreter under test and this build's package in place of the paths they name."""
    text = _text()
    example = text[text.index("### Worked example"):]
    blocks = re.findall(r"^```(\w+)\n(.*?)^```", example, flags=re.M | re.S)
    assert [kind for kind, _ in blocks] == ["sh", "python", "sh"]
    make_cert, sign_py, verify = (body for _, body in blocks)

    import kelvora
    package = str(Path(kelvora.__file__).resolve().parents[1])
    if os.environ.get("PYTHONPATH"):
        package += ":" + os.environ["PYTHONPATH"]  # e.g. the xxhash stand-in of another interpreter
    folder = tmp_path / "ca-example"
    swaps = [("/tmp/ca-example", str(folder)), ("$repo/build/python", package),
             ("/usr/bin/python3", sys.executable)]
    script = make_cert + "cat > sign.py <<'SIGN_PY'\n" + sign_py + "SIGN_PY\n" + verify
    for old, new in swaps:
        assert old in script, old
        script = script.replace(old, new)

    r = subprocess.run(["bash", "-e", "-c", script], cwd=str(ROOT), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("refused: ERR_PFX_PASSWORD 5208 ")
    assert lines[1] == "activated: True"
    assert lines[2].startswith("A12345678910.0.0.12330 B 1@580")
    assert float(lines[2][len("A12345678910.0.0.12330 B 1@580"):]) > 0  # the time of signing
    assert len(lines) == 3  # the held log lines went to the log file, not to standard output
    assert "CMS Verification successful" in r.stderr
    assert [p.name.startswith("ca.log.") for p in (folder / "logs").iterdir()] == [True]
