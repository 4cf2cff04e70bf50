"""kelvora.QELM.ca: texts that the signing library would read cut short.

The library takes its texts as NUL-terminated C strings and reads the certificate
path and the chain folder back from the temporary properties file. A NUL in such a
text is refused before anything is written or handed over."""
import base64
import os
from pathlib import Path

import pytest
from cryptography import x509

import kelvora.QELM.ca as ca
from ca_support import (IP, PASSWORD, PERSON_ID, cert, leftovers, parse_signed, pki,  # noqa: F401
                        verify_with_cryptography, workdir)
from support import testpki

MODULE_FOLDER = Path(ca.__file__).parent

NUL = "^embedded null character$"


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
    ("module", "init_ca", "ca_path", "signer.p12\0.bak", NUL),
    ("module", "init_ca", "ca_path", "d\0x/signer.p12", NUL),
    ("module", "get_sign", "plaintext", "abc\0TAIL", NUL),
    ("module", "get_quote_sign", "plain", "abc\0TAIL", NUL),
    ("module", "gen_ca", "plain", "abc\0TAIL", NUL),
    # the signer object
    ("object", "PyQELMSign", "ca_passwd", PASSWORD + "\0anything", NUL),
    ("object", "PyQELMSign", "ca_path", "signer.p12\0.bak", NUL),
    ("object", "activate", "ca_passwd", PASSWORD + "\0anything", NUL),
    ("object", "activate", "ca_path", Path("d\0x") / "signer.p12", NUL),
    ("object", "activate", "folder_path", Path("mod\0x"), NUL),
    ("object", "get_sign", "plaintext", "abc\0TAIL", NUL),
    ("object", "get_quote_sign", "plain", "abc\0TAIL", NUL),
    ("object", "gen_ca", "plain", "abc\0TAIL", NUL),
    ("object", "gen_sign", "plain_text", "abc\0TAIL", NUL),
    ("object", "sign", "plain_text", "abc\0TAIL", NUL),
]


def subject_of(b64):
    _, certs, _, _ = parse_signed(base64.b64decode(b64))
    return certs[0].subject


@pytest.fixture
def valid_subject(pki):
    pem = Path(testpki.path(pki, pki["certs"]["ee_valid"]["pem"])).read_bytes()
    return x509.load_pem_x509_certificate(pem).subject


@pytest.mark.parametrize("target, function, argument, bad, message", CASES,
                         ids=["%s.%s.%s-%d" % (c[0], c[1], c[2], i) for i, c in enumerate(CASES)])
def test_refused_before_anything_is_written(cert, valid_subject, capsys,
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
    assert subject_of(signer.get_sign("after")) == valid_subject
    if target == "module":
        assert ca.init_ca(cert, PASSWORD) == 0
    elif function == "PyQELMSign":
        signer = ca.PyQELMSign(cert, PASSWORD, PERSON_ID, IP)
    else:
        assert signer.activate(Path(cert), PASSWORD, MODULE_FOLDER) is True
    assert verify_with_cryptography(signer.get_sign("still works")) == b"still works"
    assert leftovers() == []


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
