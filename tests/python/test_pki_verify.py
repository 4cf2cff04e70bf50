"""The signing library's verifier through its exported C functions, as a program
loads them from the certificate module: signatures made by Python's
cryptography and by the openssl command, chain and CRL checks, and a process
that ends cleanly while the CRL thread runs."""
import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
except ImportError:  # a compiled package: the openssl command signs in its place
    x509 = None

from support.ca import pki  # noqa: F401  (fixture)
from support import testpki

SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    import kelvora.QELM.ca as ca

    lib = ctypes.CDLL(ca.__file__)
    for name in ("GetVerifyContent", "GetVerifyCertSubject", "GetVerifyCertSerial", "GetErrorMsg"):
        getattr(lib, name).restype = ctypes.c_char_p
    lib.QELMVerifyInitial.argtypes = [ctypes.c_char_p]
    lib.VerifyPkcs7.argtypes = [ctypes.c_char_p]
    lib.VerifyPkcs7File.argtypes = [ctypes.c_char_p]

    def text(p):
        return p.decode("utf-8") if p is not None else None

    out = {"before": lib.VerifyPkcs7(b"QUJD"), "init": lib.QELMVerifyInitial(sys.argv[1].encode())}
    for i, sig in enumerate(sys.argv[2:]):
        code = lib.VerifyPkcs7File(sig.encode())
        out[str(i)] = [code, text(lib.GetVerifyContent()), text(lib.GetVerifyCertSubject()),
                       text(lib.GetVerifyCertSerial()), lib.GetErrorCode(), text(lib.GetErrorMsg())]
    print("RESULT " + json.dumps(out), flush=True)
""")


def _cert_and_key(m, name):
    c = m["certs"][name]
    cert = x509.load_pem_x509_certificate(open(testpki.path(m, c["pem"]), "rb").read())
    key = serialization.load_pem_private_key(
        open(testpki.path(m, m["keys"][c["key"]]["pem"]), "rb").read(), None)
    return cert, key


def _sign_cryptography(m, name, content):
    cert, key = _cert_and_key(m, name)
    return (pkcs7.PKCS7SignatureBuilder().set_data(content)
            .add_signer(cert, key, hashes.SHA256())
            .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.Binary]))


def _sign_openssl(m, name, content, tmp_path):
    c = m["certs"][name]
    src = tmp_path / "content.bin"
    src.write_bytes(content)
    out = tmp_path / ("%s.der" % name)
    subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                    "-in", str(src), "-out", str(out),
                    "-signer", testpki.path(m, c["pem"]),
                    "-inkey", testpki.path(m, m["keys"][c["key"]]["pem"])], check=True)
    return out.read_bytes()


@pytest.fixture
def verifier_files(pki, tmp_path):  # noqa: F811
    """Chain and CRL folders and a properties file that asks for both checks."""
    (tmp_path / "P7B").mkdir()
    (tmp_path / "CRL").mkdir()
    (tmp_path / "P7B" / "chain.p7b").write_bytes(
        open(testpki.path(pki, pki["p7b"]["chain"]["path"]), "rb").read())
    (tmp_path / "CRL" / "inter.crl").write_bytes(
        open(testpki.path(pki, pki["crl"]["inter_reasons"]["path"]), "rb").read())
    props = tmp_path / "verify.properties"
    props.write_text(
        "P7B.path = %s\nP7B0.name = chain.p7b\nP7B0.SKI = %s\nCRL.path = %s\n"
        "P7B0.crlFile0 = inter.crl\nVerifyCertChain = TRUE\nVerifyCRL = TRUE\n"
        "CRL.updateTimer = 08:00,12:30\n"
        % (tmp_path / "P7B", pki["certs"]["inter"]["ski"], tmp_path / "CRL"))
    return props


def test_exported_verifier_checks_signatures_and_the_process_ends_cleanly(pki, verifier_files,  # noqa: F811
                                                                          tmp_path):
    content = "委託 2330".encode("utf-16-le")
    if x509 is not None:
        sign = _sign_cryptography
    else:
        def sign(m, name, content):
            return _sign_openssl(m, name, content, tmp_path)
    sigs = [
        ("cryptography.der", sign(pki, "ee_valid", content)),
        ("openssl.b64", base64.b64encode(_sign_openssl(pki, "ee_valid", content, tmp_path))),
        ("revoked.der", sign(pki, "ee_revoked_key_compromise", content)),
        ("untrusted.der", _sign_openssl(pki, "ee_root_issued", content, tmp_path)),
    ]
    paths = []
    for name, data in sigs:
        (tmp_path / name).write_bytes(data)
        paths.append(str(tmp_path / name))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(verifier_files)] + paths,
                          capture_output=True, timeout=120, env=env, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    line = next(l for l in proc.stdout.decode("utf-8", "replace").splitlines() if l.startswith("RESULT "))
    r = json.loads(line[len("RESULT "):])
    assert r["before"] == 5002
    assert r["init"] == 0
    subject = pki["certs"]["ee_valid"]["subject"]
    for i in ("0", "1"):
        assert r[i] == [0, "委託 2330", subject, "0A1B", 0, "成功(0)"]
    assert r["2"] == [5021, None, None, None, 5021, "憑證已廢止(金鑰洩露)(5021)"]
    assert r["3"] == [5202, None, None, None, 5202, "憑證鏈不存在(5202)"]
