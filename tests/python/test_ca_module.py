"""kelvora.QELM.ca: init_ca and the signatures of the process-wide signer."""
import os
import stat
from pathlib import Path

import pytest

import kelvora.QELM.ca as ca
from support.ca import (PASSWORD, assert_no_growth, b64_of_quoted, cert, leftovers,  # noqa: F401
                        pki, run_python, verify_with_cryptography, verify_with_openssl, workdir)


@pytest.fixture
def inited(cert, capsys):
    assert ca.init_ca(cert, PASSWORD) == 0
    capsys.readouterr()
    return cert


def test_init_ca_prints_once_and_leaves_nothing(cert, capsys):
    assert ca.init_ca(ca_path=cert, ca_pwd=PASSWORD) == 0
    assert capsys.readouterr().out == "Ca Initial Done.\n"
    assert leftovers() == []


INIT_FAILURES = [
    (("signer.p12", "wrong password"), 5208),
    (("missing.p12", PASSWORD), 1102),
    ((), 5005),                      # Marendo.pfx with the empty password
    (("signer.p12",), 5005),
]


@pytest.mark.parametrize("args, code", INIT_FAILURES)
def test_init_ca_library_failures(cert, capsys, args, code):
    with pytest.raises(ca.CaError, match=r"^ERR_\w+ %d \S" % code):
        ca.init_ca(*args)
    assert capsys.readouterr().out == ""
    assert leftovers() == []


class Stop(Exception):
    pass


@pytest.mark.parametrize("args, code", INIT_FAILURES)
def test_failed_init_removes_its_file_before_raise_error(cert, monkeypatch, capsys, args, code):
    """raise_error, as the module binds it at the call, finds the properties
    file already gone."""
    seen = []

    def raise_error(return_code, error_code_dict):
        seen.append((return_code, leftovers()))
        raise Stop

    monkeypatch.setattr(ca, "raise_error", raise_error)
    with pytest.raises(Stop):
        ca.init_ca(*args)
    assert seen == [(code, [])]
    assert capsys.readouterr().out == ""


def test_init_ca_without_error_file(cert, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(ca, "__file__", str(tmp_path / "elsewhere" / "ca.so"))
    with pytest.raises(FileNotFoundError):
        ca.init_ca(cert, PASSWORD)
    assert leftovers() == [] and capsys.readouterr().out == ""


def test_init_ca_password_that_utf8_cannot_encode(cert):
    with pytest.raises(UnicodeEncodeError):
        ca.init_ca(cert, "\ud800")
    assert leftovers() == []


class Spy:
    """A password that looks at the properties file while it exists."""

    def __init__(self, fail=False):
        self.fail = fail
        self.seen = None

    def encode(self, encoding):
        st = os.lstat("p7Sign.properties")
        self.seen = (stat.S_IMODE(st.st_mode), Path("p7Sign.properties").read_text("utf-8"))
        if self.fail:
            raise RuntimeError("stop here")
        return PASSWORD.encode(encoding)


def test_properties_file_is_private_and_filled(cert):
    spy = Spy()
    assert ca.init_ca(cert, spy) == 0
    mode, text = spy.seen
    assert mode == 0o600
    assert "LOG.level = DEBUG\n" in text and text.endswith("\n    ")
    assert "PFX.path = .\nPFX.file = signer.p12\n" in text
    assert "P7B.path = %s\n" % (Path(ca.__file__).parent / "P7B") in text
    assert leftovers() == []


def test_properties_file_for_a_full_path(workdir):
    spy = Spy()
    with pytest.raises(ca.CaError, match=" 1102 "):
        ca.init_ca("/home/u/cert.pfx", spy)
    assert "PFX.path = /home/u\nPFX.file = cert.pfx\n" in spy.seen[1]
    assert leftovers() == []


def test_properties_file_removed_when_the_call_breaks_off(cert):
    with pytest.raises(RuntimeError, match="stop here"):
        ca.init_ca(cert, Spy(fail=True))
    assert leftovers() == []


class FakeTime:
    """time as the module sees it: time() advances by the seconds slept."""

    def __init__(self, on_sleep=None):
        self.now = 1000.0
        self.sleeps = []
        self.reads = 0
        self.on_sleep = on_sleep

    def time(self):
        self.reads += 1
        return self.now

    def sleep(self, s):
        self.sleeps.append(s)
        self.now += s
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))


def test_stale_properties_file_is_deleted_after_five_seconds(inited, monkeypatch, tmp_path, capsys):
    # a stale link: the wait ends by removing the link, never what it points at
    target = tmp_path / "target"
    target.write_text("keep me")
    os.symlink(target, "p7Sign.properties")
    fake = FakeTime()
    monkeypatch.setattr(ca, "time", fake)
    assert ca.init_ca(inited, PASSWORD) == 0
    assert fake.sleeps == [0.5] * 10
    assert target.read_text() == "keep me"
    assert leftovers() == [] and capsys.readouterr().out == "Ca Initial Done.\n"


def test_wait_ends_when_the_file_disappears(inited, monkeypatch, capsys):
    Path("p7Sign.properties").write_text("another caller")
    fake = FakeTime(on_sleep=lambda n: n == 3 and os.unlink("p7Sign.properties"))
    monkeypatch.setattr(ca, "time", fake)
    assert ca.init_ca(inited, PASSWORD) == 0
    assert fake.sleeps == [0.5] * 3
    assert leftovers() == [] and capsys.readouterr().out == "Ca Initial Done.\n"


def test_time_is_noted_before_looking_for_the_file(inited, monkeypatch, capsys):
    fake = FakeTime()
    monkeypatch.setattr(ca, "time", fake)
    assert ca.init_ca(inited, PASSWORD) == 0
    assert (fake.reads, fake.sleeps) == (1, [])


def test_properties_encoded_after_the_wait(cert, monkeypatch):
    # the stale file goes after five seconds, then the path fails to encode
    Path("p7Sign.properties").write_text("stale")
    fake = FakeTime()
    monkeypatch.setattr(ca, "time", fake)
    with pytest.raises(UnicodeEncodeError):
        ca.init_ca("\udc80.p12", PASSWORD)
    assert fake.sleeps == [0.5] * 10
    assert leftovers() == []


def test_sign_before_any_init_fails(workdir):
    r = run_python("import kelvora.QELM.ca as ca\n"
                   "try:\n    ca.get_sign('x')\nexcept ca.CaError as e:\n    print(e)\n", workdir)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ERR_CERT_NOT_FOUND 5010 ")


# -- the three forms ---------------------------------------------------------------------
@pytest.mark.parametrize("text", ["hello", "買進 2330 一張", 12345])
def test_get_sign_verifies(inited, pki, workdir, text):
    sig = ca.get_sign(text)
    assert isinstance(sig, bytes) and b"\n" not in sig
    # the signer signs the BIG5 bytes of the text
    expected = str(text).encode("big5")
    assert verify_with_openssl(sig, pki, workdir) == expected
    assert verify_with_cryptography(sig) == expected


def test_get_sign_refusals(inited):
    with pytest.raises(ca.CaError) as info:
        ca.get_sign()
    assert " 5005 " in str(info.value)
    with pytest.raises(UnicodeEncodeError):
        ca.get_sign("emoji \U0001F600 has no BIG5 form")


def test_get_quote_sign(inited):
    q = ca.get_quote_sign("order 1")
    assert isinstance(q, str)
    assert not set("+/=") & set(q)
    assert verify_with_cryptography(b64_of_quoted(q)) == b"order 1"
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        ca.get_quote_sign(plain="x")


def test_gen_ca_frames_the_identifier_twice(inited):
    framed = ca.gen_ca("A123456789", "order 2")
    assert framed[:4] == b"0000"
    n = int(framed[4:8])
    q = framed[8:8 + n].decode()
    assert framed[8 + n:] == b"00000010A123456789A123456789"
    assert verify_with_cryptography(b64_of_quoted(q)) == b"order 2"
    with pytest.raises(TypeError):
        ca.gen_ca(None, "x")


def test_functions_use_the_names_bound_in_the_module(monkeypatch):
    monkeypatch.setattr(ca, "get_sign", lambda text: b"a+b/c=" + text.encode())
    assert ca.get_quote_sign(7) == "a%2Bb%2Fc%3D7"
    monkeypatch.setattr(ca, "get_quote_sign", lambda plain: "Q" * 12)
    assert ca.gen_ca("名字", "x") == "00000012QQQQQQQQQQQQ00000002名字名字".encode()


def test_no_reference_leaks(inited):
    def work():
        ca.get_sign("leak check")
        ca.gen_ca("A123456789", "leak check")
        try:
            ca.get_sign("")
        except ca.CaError:
            pass
    assert_no_growth(work)


def test_init_ca_keeps_its_own_template(cert, monkeypatch, capsys):
    monkeypatch.setattr(ca, "P7SIGN_PROPS", "not a template")
    assert ca.init_ca(cert, PASSWORD) == 0
    assert verify_with_cryptography(ca.get_sign("own template")) == b"own template"
