"""Shared pieces of the certificate module suites: the test PKI, a certificate in
a temporary working directory, and independent checks of the signatures
(the openssl command and Python's cryptography).

Python's cryptography is a compiled package that may be missing on the interpreter
under test; the checks that need it then go through the openssl command instead, so
that every signature is still verified."""
import base64
import os
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

import pytest

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
except ImportError:
    x509 = None

from support import sanitizers, testpki

PASSWORD = testpki.PASSWORD
PERSON_ID = "A123456789"
IP = "10.0.0.1"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    if os.environ.get("KELVORA_TESTPKI"):
        return testpki.load()
    return testpki.generate(str(tmp_path_factory.mktemp("testpki")))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory for the call sequences."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def cert(pki, workdir):
    """The valid signer's PKCS#12 file, copied into the working directory; its name."""
    src = Path(testpki.path(pki, pki["p12"]["ee_valid_aes"]["path"]))
    (workdir / "signer.p12").write_bytes(src.read_bytes())
    return "signer.p12"


def leftovers(folder="."):
    """Temporary properties files left in a folder."""
    return sorted(n for n in os.listdir(folder) if n.startswith("p7Sign.properties"))


# -- PKCS#7 SignedData, read with a minimal DER walker ------------------------------------
def _tlv(buf, pos):
    tag = buf[pos]
    ln = buf[pos + 1]
    hdr = 2
    if ln & 0x80:
        n = ln & 0x7F
        ln = int.from_bytes(buf[pos + 2:pos + 2 + n], "big")
        hdr += n
    return tag, pos + hdr, pos + hdr + ln


def _children(buf, start, end):
    out = []
    while start < end:
        tag, body, nxt = _tlv(buf, start)
        out.append((tag, start, body, nxt))
        start = nxt
    return out


OID_SIGNED_DATA = bytes.fromhex("2a864886f70d010702")
OID_DATA = bytes.fromhex("2a864886f70d010701")


def parse_signed(der):
    """(content, [certificates], signed attributes or None, signature) of a DER PKCS#7
    SignedData with embedded content and one signer."""
    tag, body, end = _tlv(der, 0)
    assert tag == 0x30 and end == len(der)
    oid, explicit = _children(der, body, end)
    assert der[oid[2]:oid[3]] == OID_SIGNED_DATA
    sd = _children(der, explicit[2], explicit[3])[0]
    parts = _children(der, sd[2], sd[3])
    encap = _children(der, parts[2][2], parts[2][3])
    assert der[encap[0][2]:encap[0][3]] == OID_DATA
    octets = _children(der, encap[1][2], encap[1][3])[0]
    content = der[octets[2]:octets[3]]
    certs = [der[c[1]:c[3]] for p in parts[3:] if p[0] == 0xA0 for c in _children(der, p[2], p[3])]
    signer_infos = [p for p in parts if p[0] == 0x31][-1]
    (si,) = _children(der, signer_infos[2], signer_infos[3])
    fields = _children(der, si[2], si[3])
    attrs = None
    for f in fields:
        if f[0] == 0xA0:  # signed attributes are signed as a SET
            attrs = b"\x31" + der[f[1] + 1:f[3]]
    signature = der[fields[-1][2]:fields[-1][3]]
    return content, certs, attrs, signature


def verify_with_cryptography(b64):
    """Checks the RSA/SHA-256 signature with the one embedded certificate; returns the
    content. Without Python's cryptography, `openssl cms -verify -noverify` checks it."""
    der = base64.b64decode(b64, validate=True)
    content, certs, attrs, signature = parse_signed(der)
    assert len(certs) == 1
    if x509 is None:
        r = subprocess.run(["openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER"],
                           input=der, capture_output=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout == content
        return content
    cert = x509.load_der_x509_certificate(certs[0])
    cert.public_key().verify(signature, attrs if attrs is not None else content,
                             padding.PKCS1v15(), hashes.SHA256())
    return content


def verify_with_openssl(b64, pki, folder):
    """openssl cms -verify against the test CAs (root and issuing CA); returns the
    signed content."""
    der = base64.b64decode(b64, validate=True)
    folder = Path(folder)
    sig, out, cas = folder / "sig.der", folder / "content.bin", folder / "cas.pem"
    sig.write_bytes(der)
    cas.write_bytes(b"".join(Path(testpki.path(pki, pki["certs"][c]["pem"])).read_bytes()
                             for c in ("root", "inter")))
    cmd = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(sig),
           "-CAfile", str(cas), "-out", str(out)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    content = out.read_bytes()
    for f in (sig, out, cas):
        f.unlink()
    return content


def b64_of_quoted(text):
    """The Base64 signature inside the percent-encoded form."""
    assert not set("+/=") & set(text)
    return unquote(text).encode()


def assert_no_growth(work, rounds=300, warmup=50, limit=64 * 1024):
    """Python's memory stays flat over many rounds of work: nothing is leaked.

    Two windows of `rounds` are measured one after the other: a leak grows in both,
    while a one-off growth of the interpreter's own tables (the interned strings'
    dict resizing, for one) lands in one window at most."""
    import gc
    import tracemalloc
    for _ in range(warmup):
        work()
    growth = []
    tracemalloc.start()
    try:
        for _window in range(2):
            gc.collect()
            before = tracemalloc.take_snapshot()
            for _ in range(rounds):
                work()
            gc.collect()  # garbage that only the collector frees is no leak
            diff = tracemalloc.take_snapshot().compare_to(before, "filename")
            growth.append((sum(s.size_diff for s in diff), diff[:5]))
    finally:
        tracemalloc.stop()
    size, top = min(growth, key=lambda g: g[0])
    assert size < limit, "\n".join(str(s) for s in top)


def allocfail_library():
    """The preloaded failing library (tests/cpp/allocfail/preload.cpp) of the build."""
    for folder in sys.path:
        path = os.path.join(folder or ".", "liballocfail_preload.so")
        if os.path.isfile(path):
            return path
    pytest.fail("liballocfail_preload.so is in no folder of the import path (a build's testmods)")


def run_python(code, cwd, env=None, timeout=60):
    """Runs code in a fresh interpreter with this process's import path. A library that
    env preloads (LD_PRELOAD) is preloaded along with the sanitizers' runtime of a
    make memcheck run (support.sanitizers.preload)."""
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env = dict(env or {})
    if "LD_PRELOAD" in env:
        env.update(sanitizers.preload(env.pop("LD_PRELOAD")))
    e.update(env)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=e, capture_output=True,
                          text=True, timeout=timeout)
