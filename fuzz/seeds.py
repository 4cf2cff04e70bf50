#!/usr/bin/python3
"""Seed corpora of the fuzz harnesses, made at fuzz time.

Generates the test PKI (tests/support/testpki.py) into --pki and writes one
folder of seed files per harness into --out (replaced): the PKI's PKCS#12
files, bundles and CRLs, signatures made with its keys, protected passwords
made with the library's rules, and small hand-written texts.

Run:  /usr/bin/python3 fuzz/seeds.py --pki DIR --out DIR
"""

import argparse
import base64
import hashlib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from cryptography.hazmat.primitives import hashes, padding, serialization  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs7  # noqa: E402
from cryptography import x509  # noqa: E402

from support import testpki  # noqa: E402

LICENSE = "0123456789ABCDEF" * 8          # PSWD.license: 128 hexadecimal digits
AUTH_KEY = "ABCD1234-5678-9012-3456"     # PSWD.authKey


class Seeds:
    def __init__(self, out):
        self.out = out
        self.count = {}

    def add(self, harness, name, data):
        folder = os.path.join(self.out, harness)
        os.makedirs(folder, exist_ok=True)
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        self.count[harness] = self.count.get(harness, 0) + 1


def read(m, rel):
    with open(testpki.path(m, rel), "rb") as f:
        return f.read()


def cert(m, name):
    return x509.load_der_x509_certificate(read(m, m["certs"][name]["der"]))


def key(m, cert_name):
    pem = read(m, m["keys"][m["certs"][cert_name]["key"]]["pem"])
    return serialization.load_pem_private_key(pem, password=None)


def protect(password, license_hex=LICENSE):
    """The protected form of a password: AES-256-ECB, PKCS#7 padding, Base64."""
    padder = padding.PKCS7(128).padder()
    data = padder.update(password.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(bytes.fromhex(license_hex)[:32]), modes.ECB()).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode("ascii")


def properties_seeds(s, m):
    inter_ski = m["certs"]["inter"]["ski"]
    full = "\n".join([
        "# settings of the signer and the verifier",
        "LOG.level = WARN", "LOG.path = logs", "LOG.file = ca.log",
        "PKCS7.digest = SHA256", "PKCS7.addCert = 1", "PKCS7.addTimestamp = FALSE",
        "PKCS7.addPlainText = false", "PFX.signerFilter = //S_C=TW,S_O=Kelvora Brokerage//",
        "PFX.path = /tmp/certs", "PFX.file = signer.p12", "PSWD.license = " + LICENSE,
        "PSWD.authKey = " + AUTH_KEY, "P7B.path = P7B", "P7B0.name = chain.p7b",
        "P7B0.SKI = " + inter_ski, "P7B0.crlFile0 = inter.crl", "CRL.path = CRL",
        "CRL.updateTimer = 08:00,12:30,23:59", "VerifyCertChain = TRUE", "VerifyCRL = true", ""])
    s.add("properties", "full", full)
    s.add("properties", "crlf_comments",
          "; comment\r\n#LOG.level = DEBUG\r\n\tLOG.level\t=\tdebug \r\nkey=a=b\r\n= no key\r\n"
          "PKCS7.addCert = 2147483648\r\nPKCS7.addCert = -7\r\nnovalue\r\n\r\n")
    s.add("properties", "long_line", "A = " + "x" * 600 + "\nB = after the long line\n")
    s.add("properties", "timers",
          "CRL.updateTimer = 24:00, 7.5:3e1 ,,-1:10\nX = 1e3:1\nY = 08:00,08:00,9:5,10:10\nZ = 0x10:0x20\n")


def codecs_seeds(s, m):
    for i, text in enumerate(["0a1B", "00FF", "YWJj", "YWI=", "YWJ", "YW Jj\r\n", "YQ==YWI=",
                              "-----BEGIN X-----\nYWJj\n-----END X-----\n", "-----BEGIN X", "G0zz"]):
        s.add("codecs", "text%d" % i, text)
    s.add("codecs", "root_pem", read(m, m["certs"]["root"]["pem"]))
    s.add("codecs", "ski_hex", m["certs"]["inter"]["ski"])


def pkcs12_seeds(s, m):
    for name, entry in sorted(m["p12"].items()):
        s.add("pkcs12", name, read(m, entry["path"]))


def signatures(m):
    """Signatures of the test PKI's signers: (name, DER)."""
    utf16 = "測試 buy 2330".encode("utf-16-le")
    big5 = "測試A".encode("big5")
    plain = b"order 2330 buy 1000 @ 580.0"
    opts = [pkcs7.PKCS7Options.Binary]
    cases = [
        ("valid_utf16", "ee_valid", utf16, hashes.SHA256(), opts),
        ("valid_big5", "ee_valid", big5, hashes.SHA256(), opts),
        ("valid_noattr", "ee_valid", plain, hashes.SHA512(), opts + [pkcs7.PKCS7Options.NoAttributes]),
        ("valid_detached", "ee_valid", plain, hashes.SHA256(), opts + [pkcs7.PKCS7Options.DetachedSignature]),
        ("valid_nocerts", "ee_valid", plain, hashes.SHA256(), opts + [pkcs7.PKCS7Options.NoCerts]),
        ("ec", "ee_ec", plain, hashes.SHA256(), opts),
        ("expired", "ee_expired", plain, hashes.SHA256(), opts),
        ("root_issued", "ee_root_issued", plain, hashes.SHA256(), opts),
        ("revoked_key_compromise", "ee_revoked_key_compromise", plain, hashes.SHA256(), opts),
        ("revoked_remove_from_crl", "ee_revoked_remove_from_crl", utf16, hashes.SHA256(), opts),
        ("revoked_noreason", "ee_revoked_noreason", plain, hashes.SHA1(), opts),
    ]
    out = []
    for name, signer, content, digest, options in cases:
        der = (pkcs7.PKCS7SignatureBuilder().set_data(content)
               .add_signer(cert(m, signer), key(m, signer), digest)
               .sign(serialization.Encoding.DER, options))
        out.append((name, der))
    # Two signers in one signature.
    der = (pkcs7.PKCS7SignatureBuilder().set_data(plain)
           .add_signer(cert(m, "ee_valid"), key(m, "ee_valid"), hashes.SHA256())
           .add_signer(cert(m, "ee_orgb"), key(m, "ee_orgb"), hashes.SHA256())
           .sign(serialization.Encoding.DER, opts))
    out.append(("two_signers", der))
    return out


def pkcs7_seeds(s, m):
    sigs = signatures(m)
    for name, der in sigs:
        s.add("pkcs7_verify", name, der)
    b64 = base64.b64encode(sigs[0][1]).decode("ascii")
    s.add("pkcs7_verify", "valid_base64", b64)
    s.add("pkcs7_verify", "valid_pem", "-----BEGIN PKCS7-----\r\n" +
          "".join(b64[i:i + 64] + "\r\n" for i in range(0, len(b64), 64)) + "-----END PKCS7-----\r\n")
    s.add("pkcs7_verify", "bundle", read(m, m["p7b"]["chain"]["path"]))
    return sigs


def crl_seeds(s, m):
    for name, entry in sorted(m["crl"].items()):
        s.add("crl", name, read(m, entry["path"]))


def password_seeds(s, m):
    props = "PSWD.license = %s\nPSWD.authKey = %s\n" % (LICENSE, AUTH_KEY)
    s.add("password", "enced", protect(m["password"]) + "\n" + props)
    s.add("password", "enced_long", protect("p" * 367) + "\n" + props)
    s.add("password", "clear_roundtrip", m["password"] + "\n" + props)
    s.add("password", "pswd_b64", "\nPSWD.license = %s\nPFX.pswdB64 = %s\n" % (LICENSE, protect("secret")))
    s.add("password", "pswd_clear", "\nPSWD.license = %s\nPFX.pswd = secret\n" % LICENSE)
    s.add("password", "no_authkey_enced", protect("secret") + "\nPSWD.license = %s\n" % LICENSE)
    s.add("password", "short_license", protect("secret") + "\nPSWD.license = 0A1B\nPSWD.authKey = %s\n" % AUTH_KEY)
    s.add("password", "bad_padding", base64.b64encode(b"\x00" * 32).decode() + "\n" + props)
    s.add("password", "sha_iv", hashlib.sha256(AUTH_KEY.encode()).hexdigest() + "\n" + props)


def error_file_seeds(s):
    with open(os.path.join(ROOT, "kelvora", "QELM", "cError.h"), "rb") as f:
        s.add("error_file", "cError.h", f.read())
    for i, text in enumerate([
            b"#define ERR_A 1001 // first\r\n#define ERR_B 1002 // second\r\n",
            b"#define E 7 // a // b\r\n#define ONLY_NAME\r\n",
            b"#define ERR_A 1001 // first\n#define ERR_B 1002 // second\n",
            b"#define  E 12 // two spaces\r\n#define E x12 // bad\r\n\r\n#pragma once\r",
            "#define E 5 // 錯誤的參數\r\n#define M -1 plain".encode("utf-8")]):
        s.add("error_file", "text%d" % i, text)


def signer_filter_seeds(s):
    for i, text in enumerate([
            "//S_C=TW,S_O=Kelvora Brokerage//", "//S_O=Other Org B//S_C=US//",
            "//I_CN=Issuing,S_OU=Trading,S_OU=Retail//", "//S_CN=Signer,I_C=TW,I_O=Kelvora Test Trust//",
            "S_C=TW", "////", "//S_OU=Desk 7,S_CN=OrgB//I_OU=Issuing//"]):
        s.add("signer_filter", "filter%d" % i, text)
    s.add("signer_filter", "name", "/C=TW/O=Kelvora Brokerage/OU=Trading/OU=Retail/CN=A123456789-00-Valid Signer")


def chain_bundle_seeds(s, m, sigs):
    for name, entry in sorted(m["p7b"].items()):
        s.add("chain_bundle", name, read(m, entry["path"]))
    s.add("chain_bundle", "signature", dict(sigs)["valid_utf16"])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pki", required=True, help="folder of the generated test PKI")
    ap.add_argument("--out", required=True, help="seed folders, one per harness (replaced)")
    a = ap.parse_args(argv)
    m = testpki.generate(a.pki)
    if os.path.isdir(a.out):
        shutil.rmtree(a.out)
    s = Seeds(a.out)
    properties_seeds(s, m)
    codecs_seeds(s, m)
    pkcs12_seeds(s, m)
    sigs = pkcs7_seeds(s, m)
    crl_seeds(s, m)
    password_seeds(s, m)
    error_file_seeds(s)
    signer_filter_seeds(s)
    chain_bundle_seeds(s, m, sigs)
    print("seeds: " + ", ".join("%s %d" % kv for kv in sorted(s.count.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
