"""The certificate module's shared object exports the signing library's flat C functions."""
import ctypes
import subprocess

import kelvora.QELM.ca as ca

FLAT = [
    "GetPkiVersion", "GetErrorCode", "GetErrorMsg",
    "QELMVerifyInitial", "VerifyPkcs7", "VerifyPkcs7Bin", "VerifyPkcs7File", "GetVerifyContent",
    "GetVerifyContentData", "GetVerifyCertB64", "GetVerifyCertSubjectCN", "GetVerifyCertSubject",
    "GetVerifyCertIssuer", "GetVerifyCertNotBefore", "GetVerifyCertNotAfter",
    "GetVerifyCertSerial", "GetVerifyCertFinger",
    "MakeQELMSignPasswd", "QELMSignInitial", "SignPkcs7", "SignPkcs7Bin", "SignPkcs7File",
    "GetSignedPkcs7", "GetSignerCertB64", "GetSignerCertSubjectCN", "GetSignerCertSubject",
    "GetSignerCertIssuer", "GetSignerCertNotBefore", "GetSignerCertNotAfter",
    "GetSignerCertSerial", "GetSignerCertFinger",
]


def test_ctypes_finds_the_flat_functions():
    lib = ctypes.CDLL(ca.__file__)
    for name in FLAT:
        assert getattr(lib, name), name
    lib.GetPkiVersion.restype = ctypes.c_char_p
    assert lib.GetPkiVersion() == b"2.0.1.2"


def test_nothing_else_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", ca.__file__], check=True,
                         capture_output=True, text=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == sorted(FLAT + ["PyInit_ca"])
