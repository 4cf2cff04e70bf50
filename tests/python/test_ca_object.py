"""kelvora.QELM.ca.PyQELMSign: activation, the three forms and the object model."""
import copy
import gc
import os
import pickle
import sys
import threading
import weakref
from pathlib import Path

import pytest

import kelvora.QELM.ca as ca
from support.ca import (IP, PASSWORD, PERSON_ID, allocfail_library, assert_no_growth,  # noqa: F401
                        b64_of_quoted, cert, leftovers, pki, run_python, verify_with_cryptography,
                        verify_with_openssl, workdir)

MODULE_FOLDER = Path(ca.__file__).parent


@pytest.fixture
def signer(cert):
    return ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)


def test_activation_and_signing(signer, pki, workdir, capsys):
    assert signer.is_activate() is True
    assert capsys.readouterr().out == ""  # only init_ca announces itself
    assert leftovers() == []
    for text in ("hello", "買進 2330 一張"):
        sig = signer.get_sign(text)
        # handed over as UTF-8, signed as BIG5
        assert verify_with_openssl(sig, pki, workdir) == text.encode("big5")
        assert verify_with_cryptography(sig) == text.encode("big5")


def test_activate_again_loads_again(signer):
    assert signer.activate(Path("signer.p12"), PASSWORD, MODULE_FOLDER) is True
    assert signer.activate(ca_path=Path("signer.p12"), ca_passwd=PASSWORD,
                           folder_path=MODULE_FOLDER) is True
    assert leftovers() == []
    with pytest.raises(ca.CaError, match=" 5208 "):
        signer.activate(Path("signer.p12"), "wrong", MODULE_FOLDER)
    with pytest.raises(TypeError, match=r"Argument 'ca_passwd' has incorrect type \(expected str, got bytes\)"):
        signer.activate(Path("signer.p12"), b"x", MODULE_FOLDER)
    assert leftovers() == []
    assert verify_with_cryptography(signer.get_sign("still loaded")) == b"still loaded"


@pytest.mark.parametrize("args, exc, text", [
    (("signer.p12", "wrong", PERSON_ID, IP), ca.CaError, r"^ERR_\w+ 5208 "),
    (("missing.p12", PASSWORD, PERSON_ID, IP), ca.CaError, r"^ERR_\w+ 1102 "),
    (("signer.p12", "", PERSON_ID, IP), ca.CaError, r"^ERR_\w+ 5005 "),
    (("signer.p12", "密碼\U0001F600", PERSON_ID, IP), UnicodeEncodeError, "big5"),
    (("簽章\U0001F600.p12", PASSWORD, PERSON_ID, IP), UnicodeEncodeError, "big5"),
    (("signer.p12", PASSWORD, 123, IP), TypeError, r"^Expected unicode, got int$"),
    (("signer.p12", PASSWORD, None, IP), TypeError, "len"),
    (("signer.p12", PASSWORD, PERSON_ID, b"ip"), TypeError, r"^Expected unicode, got bytes$"),
    (("signer.p12", PASSWORD, PERSON_ID, IP, -1), ValueError, "store"),
    (("signer.p12", PASSWORD, PERSON_ID, IP, 2 ** 31), OverflowError, "value too large to convert to int"),
    (("signer.p12", PASSWORD, PERSON_ID, IP, 1.5), TypeError, "integer"),
    (("signer.p12", PASSWORD, PERSON_ID), TypeError, "at least 4 positional arguments"),
])
def test_construction_failures(cert, args, exc, text):
    threads = threading.active_count()
    with pytest.raises(exc, match=text):
        ca.PyQELMSign(*args)
    assert leftovers() == []
    assert threading.active_count() == threads


@pytest.mark.parametrize("store", [2 ** 31, -1, 1.5, "10"])
@pytest.mark.parametrize("args, exc, text", [
    (("signer.p12", "wrong", PERSON_ID, IP), ca.CaError, r"^ERR_\w+ 5208 "),
    (("signer.p12", PASSWORD, 123, IP), TypeError, r"^Expected unicode, got int$"),
])
def test_store_is_read_after_the_activation_and_the_identity(cert, args, exc, text, store):
    # The pool's size is the last argument read: what fails before it is what is raised.
    threads = threading.active_count()
    with pytest.raises(exc, match=text):
        ca.PyQELMSign(*args, store)
    with pytest.raises(exc, match=text):
        ca.PyQELMSign(*args, store=store)
    assert leftovers() == []
    assert threading.active_count() == threads


def test_construction_without_error_file(cert, monkeypatch, tmp_path):
    monkeypatch.setattr(ca, "__file__", str(tmp_path / "nowhere" / "ca.so"))
    with pytest.raises(FileNotFoundError):
        ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    class Table(dict):
        pass
    for table, name in ((["not", "a", "dict"], "list"), (Table(), "Table")):
        monkeypatch.setattr(ca, "read_error_code_dict", lambda folder: table)
        with pytest.raises(TypeError, match="^Expected dict, got %s$" % name):
            ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    assert leftovers() == []


# Every C++ allocation of a construction fails in turn; the interpreter's own allocations
# go on. Run with the failing operator new preloaded (tests/cpp/allocfail/preload.cpp).
ALLOCATION_FAILURES = """
import ctypes
import kelvora.QELM.ca as ca
alloc = ctypes.CDLL(%(lib)r)
alloc.allocfail_disarm.restype = ctypes.c_long
args = ("signer.p12", %(password)r, "A123456789", "10.0.0.1")
ca.PyQELMSign(*args)  # what the first construction makes once is made
outcomes = []
for n in range(100000):
    alloc.allocfail_arm(n)  # this thread's n-th allocation from now fails
    try:
        ca.PyQELMSign(*args)
        outcome = "made"
    except Exception as e:
        outcome = type(e).__name__
    if alloc.allocfail_disarm() == 0:
        break
    outcomes.append(outcome)
print("OUTCOMES", *outcomes)
print("AFTERWARDS", ca.PyQELMSign(*args).is_activate())
"""


def test_construction_when_memory_runs_out(cert, workdir):
    # An allocation that fails raises MemoryError (or the library's code for what it
    # could not do, or is done without); the process goes on and leaves no file behind.
    lib = allocfail_library()
    r = run_python(ALLOCATION_FAILURES % {"lib": lib, "password": PASSWORD}, workdir,
                   env={"LD_PRELOAD": lib}, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    lines = {l.split(" ", 1)[0]: l.split()[1:] for l in r.stdout.splitlines()
             if l.startswith(("OUTCOMES", "AFTERWARDS"))}
    outcomes = lines["OUTCOMES"]
    assert outcomes[0] == "MemoryError"
    assert set(outcomes) <= {"MemoryError", "CaError", "made"}, outcomes
    assert lines["AFTERWARDS"] == ["True"]
    assert leftovers() == []


def test_password_goes_through_the_exported_function(cert, workdir):
    # the exported function logs its result; a fresh process writes its held lines at exit
    r = run_python("import kelvora.QELM.ca as ca\n"
                   "ca.PyQELMSign('signer.p12', %r, 'A123456789', '10.0.0.1')\n" % PASSWORD, workdir)
    assert r.returncode == 0, r.stderr
    logged = r.stdout + "".join(f.read_text() for f in workdir.glob("logs/*"))
    lines = [l for l in logged.splitlines() if "MakeQELMSignPasswd() return " in l]
    assert len(lines) == 1 and " DEBUG " in lines[0], logged[-2000:]


def test_temporary_file_name(cert, monkeypatch):
    seen = []

    class FakeXXHash:
        @staticmethod
        def xxh32_hexdigest(text):
            seen.append(text)
            return "deadbeef"
    monkeypatch.setattr(ca, "xxhash", FakeXXHash)
    # a file of that name, left by a crashed run, is replaced
    stale = "p7Sign.properties.deadbeef.%d" % os.getpid()
    Path(stale).write_text("stale")
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    assert seen == [str(id(s))]
    assert leftovers() == []
    # the file of that name goes before the properties are encoded
    Path(stale).write_text("stale")
    with pytest.raises(UnicodeEncodeError):
        s.activate(Path("簽章\U0001F600.p12"), PASSWORD, MODULE_FOLDER)
    assert leftovers() == []


def test_the_three_forms(signer):
    q = signer.get_quote_sign("order 1")
    assert isinstance(q, str)
    assert verify_with_cryptography(b64_of_quoted(q)) == b"order 1"
    framed = signer.gen_ca("order 2")
    n = int(framed[4:8])
    assert framed[:4] == b"0000"
    assert framed[8 + n:] == b"0000" + b"0010" + PERSON_ID.encode() * 2
    assert verify_with_cryptography(b64_of_quoted(framed[8:8 + n].decode())) == b"order 2"
    with pytest.raises(ca.CaError) as info:
        signer.get_sign()
    assert " 5005 " in str(info.value)
    # no BIG5 form: the signer refuses the text
    with pytest.raises(ca.CaError, match=" 5901 "):
        signer.get_sign("\U0001F600")


def test_windows_encodes_as_big5(cert, monkeypatch):
    monkeypatch.setattr(ca.sys, "platform", "win32")
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    monkeypatch.undo()
    assert verify_with_cryptography(s.get_sign("賣出")) == "賣出".encode("big5")
    with pytest.raises(UnicodeEncodeError):
        s.get_sign("\U0001F600")


class Stop(Exception):
    pass


class Watched(ca.PyQELMSign):
    """Notes, each time it is asked to raise, the code and the properties files there are."""

    seen = []

    def raise_error(self, return_code):
        self.seen.append((return_code, leftovers()))
        raise Stop


@pytest.mark.parametrize("activation, code", [
    pytest.param(lambda: Watched("signer.p12", "wrong", PERSON_ID, IP), 5208, id="new-wrong"),
    pytest.param(lambda: Watched("missing.p12", PASSWORD, PERSON_ID, IP), 1102, id="new-missing"),
    pytest.param(lambda: Watched("signer.p12", "", PERSON_ID, IP), 5005, id="new-empty"),
    pytest.param(lambda: Watched("signer.p12", PASSWORD, PERSON_ID, IP).activate(
        Path("signer.p12"), "wrong", MODULE_FOLDER), 5208, id="activate-wrong"),
])
def test_failed_activation_removes_its_file_before_raise_error(cert, monkeypatch, activation, code):
    monkeypatch.setattr(Watched, "seen", [])
    with pytest.raises(Stop):
        activation()
    assert Watched.seen == [(code, [])]
    assert leftovers() == []


def test_raise_error_method(signer):
    with pytest.raises(ca.CaError, match="^ERR_PARAM 5005 "):
        signer.raise_error(5005)
    with pytest.raises(ca.CaError, match="^ERR_SUCCESS 0 "):
        signer.raise_error(0)
    with pytest.raises(ca.CaError, match="^ 424242 $"):
        signer.raise_error(424242)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        signer.raise_error(return_code=1)


# -- object model ------------------------------------------------------------------------
def test_type_facts(signer):
    t = ca.PyQELMSign
    assert (t.__module__, t.__qualname__, t.__doc__) == ("kelvora.QELM.ca", "PyQELMSign", None)
    assert t.__bases__ == (object,)
    assert not hasattr(signer, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(signer)
    with pytest.raises(AttributeError):
        signer.person_id
    with pytest.raises(AttributeError):
        signer.anything = 1
    methods = ["is_activate", "activate", "get_sign", "get_quote_sign", "sign", "gen_sign",
               "gen_store_sign", "background_gen_store_sign", "sign_speedup", "gen_ca",
               "raise_error", "__reduce__", "__setstate__"]
    assert [n for n in t.__dict__ if not n.startswith("__") or n in methods] == methods


@pytest.mark.parametrize("op", [pickle.dumps, copy.copy, copy.deepcopy,
                                lambda o: o.__reduce__(), lambda o: o.__setstate__(None)])
def test_pickling_refused(signer, op):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        op(signer)


def test_activate_override_runs_first(cert):
    calls = []

    class Sub(ca.PyQELMSign):
        def activate(self, ca_path, ca_passwd, folder_path):
            calls.append((ca_path, ca_passwd, folder_path, self.is_activate()))
            if ca_passwd == "boom":
                raise RuntimeError("from the override")
            return super().activate(ca_path, ca_passwd, folder_path)

    s = Sub(cert, PASSWORD, PERSON_ID, IP)
    assert calls == [(Path(cert), PASSWORD, MODULE_FOLDER, False)] and s.is_activate()
    # the override runs before the identifier is even looked at
    with pytest.raises(RuntimeError, match="from the override"):
        Sub(cert, "boom", 123, IP)
    assert leftovers() == []


def test_overrides_are_used_by_the_methods(cert):
    class Sub(ca.PyQELMSign):
        def get_sign(self, plaintext=""):
            return b"a+b/c="

    s = Sub(cert, PASSWORD, PERSON_ID, IP)
    assert s.get_quote_sign("x") == "a%2Bb%2Fc%3D"
    assert s.gen_ca("x") == b"00000012a%2Bb%2Fc%3D00000010" + PERSON_ID.encode() * 2
    assert s.sign("x") == "a%2Bb%2Fc%3D"


def test_no_thread_without_a_pool(cert):
    before = threading.active_count()
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP, store=0)
    ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    assert threading.active_count() == before
    assert s.background_gen_store_sign() is None
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'pop'$"):
        s.sign_speedup()
    with pytest.raises(TypeError, match=r"\+="):
        s.gen_store_sign(2)


class Marker:
    pass


def test_cycles_are_collected(cert, monkeypatch):
    # through a subclass's instance dictionary
    class Sub(ca.PyQELMSign):
        pass
    s = Sub(cert, PASSWORD, PERSON_ID, IP)
    s.me = s
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None
    # through the error table the object holds
    table = {}
    monkeypatch.setattr(ca, "read_error_code_dict", lambda folder: table)
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    marker = Marker()
    table.update(obj=s, marker=marker)
    gone = weakref.ref(marker)
    del s, table, marker
    monkeypatch.undo()
    gc.collect()
    assert gone() is None


class IdleThread:
    def __init__(self, target=None, daemon=None):
        self.target = target

    def start(self):
        pass


@pytest.mark.parametrize("store", [0, 20])
def test_collector_visits_the_table_the_pool_and_the_threads(cert, monkeypatch, store):
    table = {}
    monkeypatch.setattr(ca, "read_error_code_dict", lambda folder: table)
    monkeypatch.setattr(ca, "Thread", IdleThread)
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP, store=store)
    assert gc.is_tracked(s)
    seen = gc.get_referents(s)
    assert len(seen) == 3 and seen[0] is table
    if store:
        assert seen[1] == [] and [type(t) for t in seen[2]] == [IdleThread]
    else:
        assert seen[1:] == [None, None]


def test_no_reference_leaks(signer):
    def work():
        signer.get_sign("leak check")
        signer.gen_ca("leak check")
        signer.sign("x")
        try:
            signer.get_sign("")
        except ca.CaError:
            pass
    assert_no_growth(work)


def test_objects_are_freed(cert):
    assert_no_growth(lambda: ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP), rounds=40, warmup=5)


def test_activation_uses_the_bound_template(cert, monkeypatch):
    from support.ca import parse_signed
    import base64
    monkeypatch.setattr(ca, "P7SIGN_PROPS", ca.P7SIGN_PROPS.replace("PKCS7.addCert = 1",
                                                                    "PKCS7.addCert = 0"))
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    content, certs, _, _ = parse_signed(base64.b64decode(s.get_sign("no certificate")))
    assert (content, certs) == (b"no certificate", [])


def test_each_object_signs_with_its_own_certificate(cert, pki, capsys):
    """The module functions keep the process-wide signer; each object has its own."""
    import base64
    from support.ca import parse_signed
    from support import testpki
    other = Path("other.p12")
    other.write_bytes(Path(testpki.path(pki, pki["p12"]["ee_orgb"]["path"])).read_bytes())

    def signer_of(b64):
        _, certs, _, _ = parse_signed(base64.b64decode(b64))
        return certs[0]

    def certificate(name):
        return Path(testpki.path(pki, pki["certs"][name]["der"])).read_bytes()

    assert ca.init_ca(cert, PASSWORD) == 0
    a = ca.PyQELMSign(str(other), PASSWORD, PERSON_ID, IP)
    b = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    assert certificate("ee_valid") != certificate("ee_orgb")
    assert signer_of(ca.get_sign("module")) == certificate("ee_valid")
    assert signer_of(a.get_sign("a")) == certificate("ee_orgb")
    assert signer_of(b.get_sign("b")) == certificate("ee_valid")
    assert signer_of(a.get_sign("a again")) == certificate("ee_orgb")
    assert verify_with_cryptography(ca.get_sign("module again")) == b"module again"


def test_name_taken_after_the_delete_step_fails_and_the_other_file_stays(cert, monkeypatch):
    """Another writer makes the file between the delete step and the exclusive create:
    the call fails, follows no link and leaves the other file as it was."""
    import xxhash
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    name = "p7Sign.properties.%s.%d" % (xxhash.xxh32_hexdigest(str(id(s))), os.getpid())
    target = Path("elsewhere")

    class Racing(str):
        def encode(self, encoding):
            make()
            return str(self).encode(encoding)

    class Template(str):
        def format(self, *args, **kwargs):
            return Racing(str.format(self, *args, **kwargs))

    monkeypatch.setattr(ca, "P7SIGN_PROPS", Template(ca.P7SIGN_PROPS))
    for make in (lambda: Path(name).write_text("theirs"),
                 lambda: os.symlink(target.resolve(), name)):
        with pytest.raises(FileExistsError):
            s.activate(Path(cert), PASSWORD, MODULE_FOLDER)
        assert not target.exists()  # the link was not followed
        if os.path.islink(name):
            os.unlink(name)
        else:
            assert Path(name).read_text() == "theirs"
            os.unlink(name)
    assert leftovers() == []


def test_keyword_dict_emptied_during_construction(cert, monkeypatch):
    """On 3.8, PyQELMSign(**d) receives d itself; emptying it midway frees nothing in use."""
    class P(str):
        pass

    received = []
    real_path = ca.Path
    monkeypatch.setattr(ca, "Path", lambda p: received.append((type(p), str(p))) or real_path(p))
    d = {}

    class Store:
        def __index__(self):
            d.clear()
            gc.collect()
            self.junk = [P("Z" * 41) for _ in range(3000)]
            return 0

    path = "no-such-file.pfx" + "x" * 25
    d.update(ca_path=P(path), ca_passwd=PASSWORD, person_id=P(PERSON_ID), ip=P(IP),
             store=Store())
    with pytest.raises(ca.CaError, match=" 1102 "):
        ca.PyQELMSign(**d)
    assert received[-1] == (P, path)

    class Sub(ca.PyQELMSign):
        def activate(self, *args):
            loaded = super().activate(*args)
            d.clear()
            gc.collect()
            self.junk = [P("Z" * 41) for _ in range(3000)]
            return loaded

    fresh = "".join  # texts made now, held by d alone
    d.update(ca_path=fresh([cert]), ca_passwd=PASSWORD, person_id=fresh(["A1234", "56789"]),
             ip=fresh(["10.0.", "0.1"]))
    s = Sub(**d)
    assert s.gen_ca("text").endswith(b"0010A123456789A123456789")
