"""Signing rate of the library against `openssl speed rsa2048`'s sign rate.

Both are measured in this run on this machine: the library's exported
SignPkcs7 (through ctypes on the built certificate module, with the options
the certificate module writes: SHA-256, signer certificate, embedded text, no
signing time) and PyQELMSign.get_sign of the certificate module, each against
the RSA-2048 private-key operation alone.  The ratios show what signing costs
beyond that operation (1.0 means nothing).  Last, the cost of a pooled
PyQELMSign.sign(), which hands out a signature made in advance.

Run:  PYTHONPATH=build/python:tests /usr/bin/python3 bench/bench_sign.py [--seconds N]
"""
import argparse
import ctypes
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

from goals import judged, unjudged

LICENSE = "A5" * 64
AUTH_KEY = "BNCH-1111-2222-3333-4444"
TEXT = "ID=A123456789&ACCOUNT=9A95-0001234&STOCK=2330&PRICE=1000&QTY=1&測試".encode("utf-8")


def find_module():
    for d in sys.path:
        hits = glob.glob(os.path.join(d, "kelvora", "QELM", "ca*.so"))
        if hits:
            return hits[0]
    raise SystemExit("bench_sign: the certificate module is not built (run `make build`)")


def openssl_sign_rate(seconds):
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "rsa2048"],
                         check=True, capture_output=True, text=True).stdout
    # "rsa 2048 bits 0.000651s 0.000019s   1535.8  52150.3"
    for line in out.splitlines():
        m = re.match(r"\s*rsa\s+2048 bits\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            return float(m.group(1))
    raise SystemExit("bench_sign: no rsa 2048 line in `openssl speed` output:\n" + out)


def sign_rate(sign, seconds):
    """Signatures a second: sign() in batches of 20 until `seconds` have passed."""
    n = 0
    deadline = time.perf_counter() + seconds
    start = time.perf_counter()
    while True:
        for _ in range(20):
            sign()
        n += 20
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def library_sign_rate(lib, seconds):
    def sign():
        rc = lib.SignPkcs7(TEXT, b"BIG5")
        if rc != 0:
            raise SystemExit("bench_sign: SignPkcs7 returned %d" % rc)
    return sign_rate(sign, seconds)


def object_sign_rate(obj, seconds):
    text = TEXT.decode("utf-8")
    return sign_rate(lambda: obj.get_sign(text), seconds)


class _IdleThread:
    """Stands in for the pool thread: the benchmark fills the pool itself."""

    def __init__(self, target=None, daemon=None):
        pass

    def start(self):
        pass


def pooled_sign_cost(ca, p12, password, count=3000):
    """Seconds per pooled sign(), the pool filled beforehand with real signatures."""
    real_thread = ca.Thread
    ca.Thread = _IdleThread
    try:
        obj = ca.PyQELMSign(p12, password, "A123456789", "10.0.0.1", store=count)
    finally:
        ca.Thread = real_thread
    obj.gen_store_sign(count)
    sign = obj.sign
    start = time.perf_counter()
    for _ in range(count):
        sign()
    return (time.perf_counter() - start) / count


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=3, help="length of each measurement")
    ap.add_argument("--rounds", type=int, default=2, help="alternating rounds; the best of each side counts")
    a, _ = ap.parse_known_args(argv)  # bench/run.py leaves its own arguments in sys.argv

    from support import testpki

    lib = ctypes.CDLL(find_module())
    lib.SignPkcs7.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.QELMSignInitial.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.MakeQELMSignPasswd.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                       ctypes.c_char_p, ctypes.c_char_p]
    lib.GetSignedPkcs7.restype = ctypes.c_char_p

    with tempfile.TemporaryDirectory(prefix="bench_sign.") as td:
        m = testpki.generate(os.path.join(td, "pki"))
        props = os.path.join(td, "sign.properties")
        with open(props, "w") as f:
            # A log file in the temporary folder keeps the held log lines off the output.
            f.write("LOG.path = %s\nLOG.file = bench.log\n" % os.path.join(td, "logs"))
            f.write("LOG.level = WARN\nPSWD.license = %s\nPSWD.authKey = %s\n"
                    "PFX.path = %s\nPFX.file = ee_valid_aes.p12\nPKCS7.digest = SHA256\n"
                    "PKCS7.addCert = 1\nPKCS7.addPlainText = true\nPKCS7.addTimestamp = false\n"
                    % (LICENSE, AUTH_KEY, os.path.join(m["root"], "p12")))
        buf = ctypes.create_string_buffer(512)
        size = ctypes.c_int(512)
        rc = lib.MakeQELMSignPasswd(buf, ctypes.byref(size), props.encode(), m["password"].encode())
        if rc != 0:
            raise SystemExit("bench_sign: MakeQELMSignPasswd returned %d" % rc)
        rc = lib.QELMSignInitial(props.encode(), buf.value)
        if rc != 0:
            raise SystemExit("bench_sign: QELMSignInitial returned %d" % rc)

        import kelvora.QELM.ca as ca
        p12 = os.path.join(m["root"], "p12", "ee_valid_aes.p12")
        cwd = os.getcwd()
        os.chdir(td)  # the module's properties file and log folder
        try:
            obj = ca.PyQELMSign(p12, m["password"], "A123456789", "10.0.0.1")

            library_sign_rate(lib, 0.3)  # warm up
            object_sign_rate(obj, 0.3)
            best_lib = best_obj = best_ossl = 0.0
            for _ in range(a.rounds):
                best_ossl = max(best_ossl, openssl_sign_rate(a.seconds))
                best_lib = max(best_lib, library_sign_rate(lib, a.seconds))
                best_obj = max(best_obj, object_sign_rate(obj, a.seconds))
            pooled = min(pooled_sign_cost(ca, p12, m["password"]) for _ in range(2))
        finally:
            os.chdir(cwd)

    print("openssl speed rsa2048 sign/s       %10.1f" % best_ossl)
    print("library SignPkcs7 (BIG5, SHA256)/s %10.1f" % best_lib)
    print("PyQELMSign.get_sign/s              %10.1f" % best_obj)
    print("ratio SignPkcs7 / openssl sign     %s" % unjudged(best_lib / best_ossl, 3))
    print("ratio get_sign / openssl sign      %s"
          % judged("get_sign/openssl", best_obj / best_ossl, "get_sign / openssl sign", 3))
    print("pooled PyQELMSign.sign()           %s"
          % judged("pooled sign() us", pooled * 1e6, "pooled sign()", 3))


if __name__ == "__main__":
    main()
