"""The API reference (docs/api.md) against the built modules: it names every public name of
each module, its entries name nothing a module lacks, and its worked example runs as
written."""
import importlib
import os
import re
import subprocess
import sys
import types
from pathlib import Path
from urllib.parse import unquote

import pytest

from support import MODULES

ROOT = Path(__file__).resolve().parents[2]
API = ROOT / "docs" / "api.md"



def _text():
    return API.read_text(encoding="utf-8")


def _sections():
    """The text under each module's heading ("## `kelvora...`") up to the next heading of
    its level, fenced blocks left out."""
    parts = re.split(r"^## (.*?)\s*$", _text(), flags=re.M)
    found = {}
    for heading, body in zip(parts[1::2], parts[2::2]):
        name = re.fullmatch(r"`([\w.]+)`", heading)
        if name:
            found[name.group(1)] = re.sub(r"^```.*?^```", "", body, flags=re.M | re.S)
    return found


def _section(heading):
    """The text under a heading of the second level that is not a module's."""
    text = _text()
    start = text.index("\n## %s\n" % heading) + len(heading) + 5
    end = text.find("\n## ", start)
    return text[start:] if end < 0 else text[start:end]


def _table(text, header):
    """The rows of the table whose header line starts with `header`, each a list of cells."""
    lines = text[text.index(header):].splitlines()[2:]
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    return rows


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


# -- the tables of what each module reads of the host ---------------------------------------
@pytest.mark.parametrize("name, header", [
    ("kelvora.backend.http.stock.order", "| function | reads |"),
    ("kelvora.backend.http.account", "| class | reads |"),
    ("kelvora.backend.http.contract", "| function | reads |"),
])
def test_the_host_tables_name_functions_that_exist(name, header):
    """The first cell of each row of a module's host table names its functions or classes
    (or says "every class" or "the converters")."""
    module = importlib.import_module(name)
    rows = _table(_sections()[name], header)
    assert rows
    for first, _ in rows:
        named = re.findall(r"`(\w+)`", first)
        assert named or first in ("every class", "the converters"), first
        assert [n for n in named if not hasattr(module, n)] == []


def test_docstrings_are_those_the_reference_lists():
    """Every object with a docstring of its own is in the list, and the list names them all."""
    found = set()
    for name in MODULES:
        module = importlib.import_module(name)
        for k, v in vars(module).items():
            if k.startswith("__") or getattr(v, "__module__", name) != name:
                continue
            if isinstance(v, type):
                if v.__dict__.get("__doc__"):
                    found.add(k)
                if getattr(v.__dict__.get("__init__"), "__doc__", None) and \
                        v.__init__.__doc__ != object.__init__.__doc__:
                    found.add(k + ".__init__")
            elif isinstance(v, types.BuiltinFunctionType) and v.__doc__:
                found.add(k)
    assert found == {
        "ServerError", "CaError", "_place_stock_order", "_query_stock_order",
        "_list_futopt_code", "AccountMargin.__init__", "AccountOpenPosition.__init__",
        "AccountSettleProfitLoss.__init__", "AccountFunds.__init__",
        "AccountUnRealProfitLoss.__init__", "AccountRealProfitLoss.__init__",
        "TickSTKv1.__init__", "TickFOPv1.__init__", "DepthSTKv1.__init__", "DepthFOPv1.__init__"}
    intro = _text()[:_text().index("Rules for every module")]
    for name in ("ServerError", "CaError", "_place_stock_order", "_query_stock_order",
                 "_list_futopt_code", "account constructors", "tick and depth"):
        assert name in intro


def test_wrong_call_texts_are_as_written():
    import kelvora.backend.http.account as account
    import kelvora.backend.solace.tick as tick
    import kelvora.QELM.ca as ca
    record = tick.TickFOPv1("TXFA6", *range(18))
    for call, text in [
            (lambda: account.AccountFunds(),
             "__init__() takes exactly 4 positional arguments (1 given)"),
            (lambda: record.keys(1), "keys() takes exactly one argument (2 given)"),
            (lambda: ca.PyQELMSign(),
             "__cinit__() takes at least 4 positional arguments (0 given)")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
        assert text in re.sub(r"\s+", " ", _text())


@pytest.mark.parametrize("answer, status", [
    ({"success": "TRUE", "result": {"msg": "m"}}, True),
    ({"result": {"success": "true", "msg": "m"}}, False),
    ({"success": "false", "result": {"success": "true"}}, False),
])
def test_account_status_comes_from_the_answers_top_level(monkeypatch, answer, status):
    import kelvora.backend.http.account as account
    monkeypatch.setattr(account, "_query_margin", lambda *args: answer)
    assert account.AccountMargin("NTD", "1", "acct", None)._status is status
    assert "top-level `\"success\"`" in _sections()["kelvora.backend.http.account"]


def test_odd_lot_is_the_trades_not_the_rows():
    """stock_resp2trade divides by the lot unless the trade's order is odd-lot, whatever the
    row's order type says."""
    import kelvora.backend.http.stock.order as order
    from kelvora.order import Order, OrderStatus, Trade
    from kelvora.orderprops import OrderProps
    odd = OrderProps.Stock.order_type.Odd
    for trade_type, row_type, dealt in [(odd, "0", 2500), ("Common", "2", 2)]:
        trade = Trade(None, Order("Buy", 10.0, 1, order_type=trade_type), OrderStatus())
        row = {"ord_type1": row_type, "match_qty": "2500", "cancel_qty": 0}
        assert order.stock_resp2trade(row, trade).status.deal_quantity == dealt


# -- record timestamps ---------------------------------------------------------------------
def test_record_timestamps_are_the_parsers_own(monkeypatch):
    import datetime
    import kelvora.backend.solace.tick as tick
    fields = ["2330", "2026/01/05", "09:00:01.123456"] + ["1"] * 26
    naive = tick.TickSTKv1.from_content(*fields)
    assert naive.datetime == datetime.datetime(2026, 1, 5, 9, 0, 1, 123456)
    assert naive.datetime.tzinfo is None
    assert naive.to_dict(raw=True)["datetime"] == "2026-01-05T09:00:01.123456"
    taipei = datetime.timezone(datetime.timedelta(hours=8))
    aware = datetime.datetime(2026, 1, 5, 9, 0, 1, tzinfo=taipei)
    monkeypatch.setattr(tick, "datetime_parser", lambda date, time: aware)
    record = tick.TickSTKv1.from_content(*fields)
    assert record.datetime is aware
    assert record.to_dict(raw=True)["datetime"] == "2026-01-05T09:00:01+08:00"


def test_order_times_are_naive():
    import datetime
    import kelvora.backend.http.stock.order as order
    status = order.res2orderstatus({"ord_date": "20260105", "ord_time": "09:30:00"}, True)
    assert status.order_datetime == datetime.datetime(2026, 1, 5, 9, 30)
    assert status.order_datetime.tzinfo is None
    row = {"view_seq": "20260105X1", "ord_time": "093000", "sord_seq": 1}
    assert order.queryresp2orderstatus(row).order_datetime == datetime.datetime(2026, 1, 5, 9, 30)


# -- the certificate module ----------------------------------------------------------------
CODES = "Library codes"


def _codes():
    rows = _table(_section(CODES), "| code | name | meaning | what to do |")
    rows += _table(_section(CODES)[_section(CODES).index("verifier functions return"):],
                   "| code | name | meaning | what to do |")
    return rows


def test_every_library_code_is_named_as_cError_h_names_it():
    """Both tables name each code as cError.h does; the first holds the codes a user of the
    certificate module meets."""
    import kelvora.QELM.ca as ca
    table = ca.read_error_code_dict(Path(ca.__file__).parent)
    rows = _codes()
    codes = [r[0] for r in rows]
    for code in ("5208", "1102", "5005", "5010", "5002", "5061", "5204", "5901"):
        assert code in codes
    for code, names, _, _ in rows:
        numbers = [int(c) for c in re.findall(r"-?\d+", code)]
        if "to" in code:
            numbers = [numbers[0]]
        for number, name in zip(numbers, re.findall(r"`(\w+)`", names)):
            assert table[number]["error"] == name, code


@pytest.fixture
def certificate(tmp_path, monkeypatch):
    """A throwaway PKCS#12 file in an empty working directory, made with openssl."""
    monkeypatch.chdir(tmp_path)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    "key.pem", "-out", "cert.pem", "-days", "30", "-subj", "/CN=A123456789"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem",
                    "-out", "me.p12", "-passout", "pass:secret123"], check=True)
    return "me.p12"


def _signed_content(folder, b64):
    import base64
    (folder / "sig.der").write_bytes(base64.b64decode(b64))
    r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER",
                        "-in", str(folder / "sig.der")], capture_output=True, check=True)
    return r.stdout


def _code_of(call):
    import kelvora.QELM.ca as ca
    with pytest.raises(ca.CaError) as info:
        call()
    return int(str(info.value).split()[1])


def test_signer_arguments_and_signed_content(certificate, tmp_path):
    """person_id may not be None, ip may; the content is the text's BIG5 encoding, and a
    character without one is refused with 5901."""
    import kelvora.QELM.ca as ca
    with pytest.raises(TypeError):
        ca.PyQELMSign(certificate, "secret123", None, "10.0.0.1")
    signer = ca.PyQELMSign(certificate, "secret123", "A123456789", None)
    assert _signed_content(tmp_path, signer.get_sign("賣出 2330")) == "賣出 2330".encode("big5")
    assert _signed_content(tmp_path, unquote(signer.gen_sign("x"))).startswith(
        b"A123456789Nonex")
    assert _code_of(lambda: signer.get_sign("\U0001F600")) == 5901


def test_the_codes_a_user_meets(certificate, tmp_path):
    import kelvora.QELM.ca as ca
    assert _code_of(lambda: ca.PyQELMSign(certificate, "wrong", "A1", "ip")) == 5208
    assert _code_of(lambda: ca.PyQELMSign("missing.p12", "secret123", "A1", "ip")) == 1102
    signer = ca.PyQELMSign(certificate, "secret123", "A1", "ip")
    assert _code_of(lambda: signer.get_sign("")) == 5005
    assert _code_of(lambda: ca.PyQELMSign(certificate, "", "A1", "ip")) == 5005
    assert _code_of(lambda: ca.PyQELMSign("", "secret123", "A1", "ip")) == 5005
    assert _code_of(lambda: ca.init_ca(certificate)) == 5005  # the default empty password
    with pytest.raises(UnicodeEncodeError):
        ca.get_sign("\U0001F600")
    props = ca.P7SIGN_PROPS
    try:
        ca.P7SIGN_PROPS = props.replace("PKCS7.digest = SHA256", "PKCS7.digest = SHA512")
        assert _code_of(lambda: ca.PyQELMSign(certificate, "secret123", "A1", "ip").get_sign(
            "x")) == 5061
    finally:
        ca.P7SIGN_PROPS = props


def test_the_codes_before_initialisation(tmp_path):
    """In a fresh process: the module's get_sign answers 5010, the exported verifier 5002,
    the exported binary signing 5204."""
    code = ("import ctypes\n"
            "import kelvora.QELM.ca as ca\n"
            "try:\n"
            "    ca.get_sign('x')\n"
            "except ca.CaError as e:\n"
            "    print(str(e).split()[1])\n"
            "lib = ctypes.CDLL(ca.__file__)\n"
            "print(lib.VerifyPkcs7(b'MIIB'), lib.GetErrorCode(), lib.SignPkcs7Bin(b'x', 1))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:4] == ["5010", "5002", "5002", "5204"]


def test_sign_speedup_just_after_construction(certificate, monkeypatch):
    """Before the pool thread's first batch the pool is empty (IndexError); after it, a
    signature. A thread that never starts stands for the first case."""
    import kelvora.QELM.ca as ca

    class Idle:
        def __init__(self, target, daemon):
            self.target, self.daemon = target, daemon

        def start(self):
            pass

    monkeypatch.setattr(ca, "Thread", Idle)
    signer = ca.PyQELMSign(certificate, "secret123", "A1", "ip", store=5)
    with pytest.raises(IndexError):
        signer.sign_speedup()
    signer.gen_store_sign(1)  # the thread's first round: store // 10, at least 1
    assert signer.sign_speedup()
    with pytest.raises(IndexError):
        signer.sign_speedup()
