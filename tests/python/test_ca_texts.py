"""kelvora.QELM.ca: texts that the signing library would read cut short or split.

The library takes its texts as NUL-terminated C strings and reads the certificate
path and the chain folder back from the temporary properties file, one setting a
line. A NUL or a line break in such a text is refused before anything is written
or handed over."""
import base64
import os
import shutil
from pathlib import Path

import pytest

import kelvora.QELM.ca as ca
from support.ca import (IP, PASSWORD, PERSON_ID, cert, leftovers, parse_signed, pki,  # noqa: F401
                        verify_with_cryptography, workdir)
from support import testpki

MODULE_FOLDER = Path(ca.__file__).parent

NUL = "^embedded null character$"
CERT_LINES = "^certificate path must not contain line breaks$"
FOLDER_LINES = "^folder path must not contain line breaks$"

# Were it written as it stands, the properties file would name d/signer.p12.
INJECTED = "x\nPFX.path = d\nPFX.file = signer.p12"


class Encoded:
    """A password object whose encoding holds a NUL."""

    def __init__(self, data):
        self.data = data

    def encode(self, encoding):
        return self.data


# The arguments of a valid call, in order; a case replaces one of them.
MODULE_CALLS = {
    "init_ca": [("ca_path", "signer.p12"), ("ca_pwd", PASSWORD)],
    "get_sign": [("plaintext", "text")],
    "get_quote_sign": [("plain", "text")],
    "gen_ca": [("user_id", PERSON_ID), ("plain", "text")],
}
OBJECT_CALLS = {
    "PyQELMSign": [("ca_path", "signer.p12"), ("ca_passwd", PASSWORD), ("person_id", PERSON_ID),
                   ("ip", IP)],
    "activate": [("ca_path", Path("signer.p12")), ("ca_passwd", PASSWORD),
                 ("folder_path", MODULE_FOLDER)],
    "get_sign": [("plaintext", "text")],
    "get_quote_sign": [("plain", "text")],
    "gen_ca": [("plain", "text")],
    "gen_sign": [("plain_text", "text")],
    "sign": [("plain_text", "text")],
}

CASES = [
    # the module functions over the process-wide signer
    ("module", "init_ca", "ca_pwd", PASSWORD + "\0anything", NUL),
    ("module", "init_ca", "ca_pwd", Encoded(PASSWORD.encode() + b"\0anything"), NUL),
    ("module", "init_ca", "ca_pwd", Encoded(b"\0" + PASSWORD.encode()), NUL),
    ("module", "init_ca", "ca_path", "signer.p12\0.bak", NUL),
    ("module", "init_ca", "ca_path", "d\0x/signer.p12", NUL),
    ("module", "init_ca", "ca_path", "\0signer.p12", NUL),
    ("module", "init_ca", "ca_path", INJECTED, CERT_LINES),
    ("module", "init_ca", "ca_path", "signer.p12\r", CERT_LINES),
    ("module", "init_ca", "ca_path", "d\r\n/signer.p12", CERT_LINES),
    ("module", "get_sign", "plaintext", "abc\0TAIL", NUL),
    ("module", "get_sign", "plaintext", "\0TAIL", NUL),
    ("module", "get_quote_sign", "plain", "abc\0TAIL", NUL),
    ("module", "gen_ca", "plain", "abc\0TAIL", NUL),
    ("module", "gen_ca", "plain", "\0TAIL", NUL),
    # the signer object
    ("object", "PyQELMSign", "ca_passwd", PASSWORD + "\0anything", NUL),
    ("object", "PyQELMSign", "ca_path", "signer.p12\0.bak", NUL),
    ("object", "PyQELMSign", "ca_path", "\0signer.p12", NUL),
    ("object", "PyQELMSign", "ca_passwd", "\0" + PASSWORD, NUL),
    ("object", "PyQELMSign", "ca_path", INJECTED, CERT_LINES),
    ("object", "PyQELMSign", "ca_path", "d\n/signer.p12", CERT_LINES),
    ("object", "activate", "ca_passwd", PASSWORD + "\0anything", NUL),
    ("object", "activate", "ca_path", Path("d\0x") / "signer.p12", NUL),
    ("object", "activate", "ca_path", Path("\0signer.p12"), NUL),
    ("object", "activate", "ca_path", Path(INJECTED), CERT_LINES),
    ("object", "activate", "ca_path", Path("signer.p12\r"), CERT_LINES),
    ("object", "activate", "folder_path", Path("mod\0x"), NUL),
    ("object", "activate", "folder_path", Path("\0mod"), NUL),
    ("object", "activate", "folder_path", Path("mod\nP7B.path = elsewhere"), FOLDER_LINES),
    ("object", "get_sign", "plaintext", "abc\0TAIL", NUL),
    ("object", "get_sign", "plaintext", "\0TAIL", NUL),
    ("object", "get_quote_sign", "plain", "abc\0TAIL", NUL),
    ("object", "gen_ca", "plain", "abc\0TAIL", NUL),
    ("object", "gen_sign", "plain_text", "abc\0TAIL", NUL),
    ("object", "sign", "plain_text", "abc\0TAIL", NUL),
]


def signer_of(b64):
    """The DER certificate embedded in a signature."""
    _, certs, _, _ = parse_signed(base64.b64decode(b64))
    return certs[0]


@pytest.fixture
def other_cert(pki, workdir):
    """Another signer's certificate at d/signer.p12, where a split line would lead."""
    (workdir / "d").mkdir()
    src = Path(testpki.path(pki, pki["p12"]["ee_orgb"]["path"]))
    (workdir / "d" / "signer.p12").write_bytes(src.read_bytes())


@pytest.fixture
def valid_signer(pki):
    return Path(testpki.path(pki, pki["certs"]["ee_valid"]["der"])).read_bytes()


@pytest.mark.parametrize("target, function, argument, bad, message", CASES,
                         ids=["%s.%s.%s-%d" % (c[0], c[1], c[2], i) for i, c in enumerate(CASES)])
def test_refused_before_anything_is_written(cert, other_cert, valid_signer, capsys,
                                            target, function, argument, bad, message):
    if target == "module":
        assert ca.init_ca(cert, PASSWORD) == 0
        signer, calls = ca, MODULE_CALLS
    else:
        signer, calls = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP), OBJECT_CALLS
    capsys.readouterr()
    before = sorted(os.listdir("."))

    f = ca.PyQELMSign if function == "PyQELMSign" else getattr(signer, function)
    with pytest.raises(ValueError, match=message):
        f(*[bad if name == argument else value for name, value in calls[function]])

    assert leftovers() == []
    assert sorted(os.listdir(".")) == before  # nothing written, nothing deleted
    assert capsys.readouterr().out == ""
    # the signer kept its certificate, and valid calls work on
    assert signer_of(signer.get_sign("after")) == valid_signer
    if target == "module":
        assert ca.init_ca(cert, PASSWORD) == 0
    elif function == "PyQELMSign":
        signer = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    else:
        assert signer.activate(Path(cert), PASSWORD, MODULE_FOLDER) is True
    assert verify_with_cryptography(signer.get_sign("still works")) == b"still works"
    assert leftovers() == []


def test_module_folder_with_a_line_break(cert, monkeypatch, tmp_path, capsys):
    """The chain folder of init_ca is the module's own folder; its name stays on its line too."""
    folder = tmp_path / "mod\nP7B.path = elsewhere"
    folder.mkdir()
    shutil.copy(str(MODULE_FOLDER / "cError.h"), str(folder / "cError.h"))
    before = sorted(os.listdir("."))
    with monkeypatch.context() as m:
        m.setattr(ca, "__file__", str(folder / "ca.so"))
        with pytest.raises(ValueError, match=FOLDER_LINES):
            ca.init_ca(cert, PASSWORD)
    assert sorted(os.listdir(".")) == before
    assert capsys.readouterr().out == ""
    assert ca.init_ca(cert, PASSWORD) == 0


def test_properties_file_name_with_a_nul(cert, monkeypatch):
    """The object's file name goes to the library as a C string as well."""
    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)

    class NulHash:
        @staticmethod
        def xxh32_hexdigest(text):
            return "dead\0beef"
    before = sorted(os.listdir("."))
    with monkeypatch.context() as m:
        m.setattr(ca, "xxhash", NulHash)
        with pytest.raises(ValueError, match=NUL):
            s.activate(Path(cert), PASSWORD, MODULE_FOLDER)
    assert sorted(os.listdir(".")) == before
    assert s.activate(Path(cert), PASSWORD, MODULE_FOLDER) is True
    assert leftovers() == []


def test_value_formatted_once_for_the_check_and_the_file(cert):
    """A path part whose text changes between two formattings cannot slip a line past the check."""
    class Shifting:
        def __init__(self):
            self.texts = iter(["missing.p12", "missing.p12\nPFX.file = signer.p12"])

        def __format__(self, format_spec):
            return next(self.texts, "missing.p12\nPFX.file = signer.p12")

    class ShiftingPath:
        parent = Path(".")
        name = Shifting()

    s = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    with pytest.raises(ca.CaError, match=r"^\S+ 1102 "):
        s.activate(ShiftingPath(), PASSWORD, MODULE_FOLDER)
    assert leftovers() == []
