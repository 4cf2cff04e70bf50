#!/usr/bin/python3
"""Test PKI generator.

Builds, into one folder, everything the signing tests need: a root CA and an
issuing (intermediate) CA, end-entity signing certificates, PKCS#12 files in
modern and legacy encryption, DER PKCS#7 certificate bundles (.p7b) and DER
CRLs whose update times are relative to now.  A manifest (manifest.json) names
every file with the facts a test checks against (password, serials, key
identifiers, time texts).

Run:     /usr/bin/python3 tests/support/testpki.py --out DIR
Import:  from support import testpki; m = testpki.generate(dir) / testpki.load(dir)

Layout (file names are fixed; contents are fresh on every run):
  keys/<name>.key.pem                  private keys (PEM, unencrypted)
  certs/<name>.der, certs/<name>.pem   certificates
  p12/<name>.p12                       PKCS#12 files (password PASSWORD)
  p7b/<name>.p7b                       DER PKCS#7 certs-only bundles
  crl/<name>.crl                       DER CRLs
"""

import argparse
import datetime as _dt
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.hazmat.primitives.serialization import pkcs7
    from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
except ImportError:  # an interpreter without it still reads a generated PKI (load, path)
    x509 = None

PASSWORD = "Kelvora-Test#2026"
MANIFEST = "manifest.json"
MANIFEST_FLAT = "manifest.txt"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

UTC = _dt.timezone.utc
CRL_BASE = "http://crl.kelvora.test"

# The key usage bits in their order in the bit string, and those set for each
# kind of certificate the generator makes.
KEY_USAGE_BITS = ("digital_signature", "content_commitment", "key_encipherment",
                  "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign",
                  "encipher_only", "decipher_only")
KEY_USAGES = {
    "ca": {"digital_signature", "key_cert_sign", "crl_sign"},
    "sign": {"digital_signature", "content_commitment"},
    "nonrep": {"content_commitment"},
    "encipher": {"key_encipherment", "data_encipherment"},
}

# Revocation reasons (x509.ReasonFlags names) with their codes in the CRLReason
# enumeration (value 7 is unused).
REASONS = [
    ("unspecified", 0),
    ("key_compromise", 1),
    ("ca_compromise", 2),
    ("affiliation_changed", 3),
    ("superseded", 4),
    ("cessation_of_operation", 5),
    ("certificate_hold", 6),
    ("remove_from_crl", 8),
    ("privilege_withdrawn", 9),
    ("aa_compromise", 10),
]


def time_text(t):
    """The library's time text: UTC plus 8 hours as 14 digits."""
    t = t.astimezone(UTC).replace(tzinfo=None) + _dt.timedelta(hours=8)
    return t.strftime("%Y%m%d%H%M%S")


def hex_upper(b):
    return b.hex().upper()


def serial_hex(n):
    """Serial as OpenSSL's big-number hex form: two digits a byte, upper case."""
    if n == 0:
        return "0"
    h = "%X" % n
    return ("0" + h) if len(h) % 2 else h


def oneline(name):
    """OpenSSL's one-line form for the ASCII names used here."""
    short = {
        NameOID.COUNTRY_NAME: "C", NameOID.ORGANIZATION_NAME: "O",
        NameOID.ORGANIZATIONAL_UNIT_NAME: "OU", NameOID.COMMON_NAME: "CN",
        NameOID.STATE_OR_PROVINCE_NAME: "ST", NameOID.LOCALITY_NAME: "L",
        NameOID.SERIAL_NUMBER: "serialNumber",
    }
    return "".join("/%s=%s" % (short[a.oid], a.value) for a in name)


def _name(*parts):
    oids = {"C": NameOID.COUNTRY_NAME, "O": NameOID.ORGANIZATION_NAME,
            "OU": NameOID.ORGANIZATIONAL_UNIT_NAME, "CN": NameOID.COMMON_NAME,
            "serialNumber": NameOID.SERIAL_NUMBER}
    return x509.Name([x509.NameAttribute(oids[k], v) for k, v in parts])


class _Gen:
    def __init__(self, out):
        self.out = out
        self.now = _dt.datetime.now(UTC).replace(microsecond=0)
        self.m = {"password": PASSWORD, "generated_at": time_text(self.now),
                  "keys": {}, "certs": {}, "p12": {}, "p7b": {}, "crl": {}}
        self.keys = {}
        self.certs = {}
        for d in ("keys", "certs", "p12", "p7b", "crl"):
            os.makedirs(os.path.join(out, d), exist_ok=True)

    # -- helpers -----------------------------------------------------------------
    def rel(self, *p):
        return "/".join(p)

    def path(self, rel):
        return os.path.join(self.out, rel)

    def key(self, name, kind="rsa"):
        if kind == "rsa":
            k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            k = ec.generate_private_key(ec.SECP256R1())
        self.keys[name] = k
        rel = self.rel("keys", name + ".key.pem")
        with open(self.path(rel), "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
        self.m["keys"][name] = {"pem": rel, "type": kind}
        return k

    def cert(self, name, subject, key, issuer=None, *, serial, not_before, not_after,
             ca=False, key_usage="sign", crl_dp=None, crl_dp_relative=None, ski=True,
             aki=True, path_len=None):
        """Issue a certificate.  issuer is the name of an issued certificate or None (self-signed)."""
        pub = self.keys[key].public_key()
        if issuer is None:
            issuer_name, issuer_key, issuer_cert = subject, self.keys[key], None
        else:
            issuer_cert = self.certs[issuer]
            issuer_name = issuer_cert.subject
            issuer_key = self.keys[self.m["certs"][issuer]["key"]]
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
             .public_key(pub).serial_number(serial)
             .not_valid_before(not_before).not_valid_after(not_after))
        if ca:
            b = b.add_extension(x509.BasicConstraints(ca=True, path_length=path_len), critical=True)
        if key_usage in KEY_USAGES:
            chosen = KEY_USAGES[key_usage]
            b = b.add_extension(x509.KeyUsage(**{bit: bit in chosen for bit in KEY_USAGE_BITS}),
                                critical=True)
        if key_usage in ("sign", "nonrep"):
            b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]),
                                critical=False)
        ski_ext = x509.SubjectKeyIdentifier.from_public_key(pub)
        if ski:
            b = b.add_extension(ski_ext, critical=False)
        if aki:
            if issuer_cert is None:
                aki_ext = x509.AuthorityKeyIdentifier(ski_ext.digest, None, None)
            else:
                aki_ext = x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                    issuer_cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value)
            b = b.add_extension(aki_ext, critical=False)
        dps = []
        for uri in crl_dp or []:
            dps.append(x509.DistributionPoint(full_name=[x509.UniformResourceIdentifier(uri)],
                                              relative_name=None, reasons=None, crl_issuer=None))
        if crl_dp_relative:
            dps.append(x509.DistributionPoint(
                full_name=None,
                relative_name=x509.RelativeDistinguishedName(
                    [x509.NameAttribute(NameOID.COMMON_NAME, crl_dp_relative)]),
                reasons=None, crl_issuer=None))
        if dps:
            b = b.add_extension(x509.CRLDistributionPoints(dps), critical=False)
        c = b.sign(issuer_key, hashes.SHA256())
        self.certs[name] = c
        der = c.public_bytes(serialization.Encoding.DER)
        rel_der, rel_pem = self.rel("certs", name + ".der"), self.rel("certs", name + ".pem")
        with open(self.path(rel_der), "wb") as f:
            f.write(der)
        with open(self.path(rel_pem), "wb") as f:
            f.write(c.public_bytes(serialization.Encoding.PEM))
        try:
            ku = c.extensions.get_extension_for_class(x509.KeyUsage).value
            # the first byte of the bit string: digital_signature 0x80 down to crl_sign 0x02
            bits = sum(0x80 >> i for i, bit in enumerate(KEY_USAGE_BITS[:7]) if getattr(ku, bit))
        except x509.ExtensionNotFound:
            bits = 0
        dp_texts = list(crl_dp or []) + ([crl_dp_relative] if crl_dp_relative else [])
        self.m["certs"][name] = {
            "der": rel_der, "pem": rel_pem, "key": key,
            "issuer_cert": issuer or name,
            "serial": serial, "serial_hex": serial_hex(serial),
            "subject": oneline(subject), "issuer": oneline(issuer_name),
            "subject_cn": next((a.value for a in subject
                                if a.oid == NameOID.COMMON_NAME), ""),
            "not_before": time_text(not_before), "not_after": time_text(not_after),
            "ski": hex_upper(ski_ext.digest) if ski else "",
            "aki": (hex_upper(c.extensions.get_extension_for_class(
                x509.AuthorityKeyIdentifier).value.key_identifier) if aki else ""),
            "key_usage": bits,
            "crl_dp": dp_texts,
            "finger": hashlib.sha1(der).hexdigest().upper(),
            "sha256": hashlib.sha256(der).hexdigest().upper(),
            "is_root": issuer is None,
        }
        return c

    def p12(self, name, cert, chain=(), mode="aes", password=PASSWORD):
        """PKCS#12 through the openssl command: aes (AES-256-CBC/PBKDF2), rc2 (legacy
        RC2-40 certificates, 3DES key) or 3des (3DES throughout, SHA-1 MAC)."""
        rel = self.rel("p12", name + ".p12")
        key_pem = self.path(self.m["keys"][self.m["certs"][cert]["key"]]["pem"])
        with tempfile.TemporaryDirectory() as td:
            chain_pem = os.path.join(td, "chain.pem")
            with open(chain_pem, "wb") as f:
                for c in chain:
                    f.write(self.certs[c].public_bytes(serialization.Encoding.PEM))
            cmd = [OPENSSL, "pkcs12", "-export", "-inkey", key_pem,
                   "-in", self.path(self.m["certs"][cert]["pem"]),
                   "-out", self.path(rel), "-passout", "env:KELVORA_P12_PASS",
                   "-name", cert]
            if chain:
                cmd += ["-certfile", chain_pem]
            if mode == "aes":
                cmd += ["-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC", "-macalg", "sha256"]
            elif mode == "rc2":
                cmd += ["-legacy"]
            elif mode == "3des":
                cmd += ["-legacy", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES",
                        "-macalg", "sha1"]
            else:
                raise ValueError(mode)
            env = dict(os.environ, KELVORA_P12_PASS=password)
            subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        self.m["p12"][name] = {"path": rel, "cert": cert, "chain": list(chain),
                               "encryption": mode, "password": password}

    def p7b(self, name, certs):
        rel = self.rel("p7b", name + ".p7b")
        der = pkcs7.serialize_certificates([self.certs[c] for c in certs],
                                           serialization.Encoding.DER)
        with open(self.path(rel), "wb") as f:
            f.write(der)
        self.m["p7b"][name] = {"path": rel, "file": name + ".p7b", "certs": list(certs)}

    def crl(self, name, issuer, revoked, this_update, next_update):
        """revoked: list of (cert name, reason flag or None).  next_update None: no nextUpdate."""
        ikey = self.keys[self.m["certs"][issuer]["key"]]
        icert = self.certs[issuer]
        b = (x509.CertificateRevocationListBuilder().issuer_name(icert.subject)
             .last_update(this_update)
             .next_update(next_update or this_update + _dt.timedelta(days=1)))
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
            icert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value), False)
        b = b.add_extension(x509.CRLNumber(1), False)
        entries = []
        for cname, reason in revoked:
            rb = (x509.RevokedCertificateBuilder()
                  .serial_number(self.m["certs"][cname]["serial"])
                  .revocation_date(this_update - _dt.timedelta(hours=1)))
            if reason is not None:
                rb = rb.add_extension(x509.CRLReason(reason), False)
            b = b.add_revoked_certificate(rb.build())
            entries.append({"cert": cname, "serial_hex": self.m["certs"][cname]["serial_hex"],
                            "reason": reason.name if reason is not None else None})
        der = b.sign(ikey, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
        if next_update is None:
            der = _drop_next_update(der, ikey)
        rel = self.rel("crl", name + ".crl")
        with open(self.path(rel), "wb") as f:
            f.write(der)
        self.m["crl"][name] = {
            "path": rel, "file": name + ".crl", "issuer": issuer,
            "this_update": time_text(this_update),
            "next_update": time_text(next_update) if next_update else None,
            "revoked": entries}

    # -- the test PKI ---------------------------------------------------------------
    def build(self):
        now = self.now
        d = lambda days: _dt.timedelta(days=days)
        self.key("root")
        self.key("inter")
        self.key("ee")
        self.key("ee2")
        self.key("ee_ec", "ec")

        root_name = _name(("C", "TW"), ("O", "Kelvora Test Trust"), ("CN", "Kelvora Test Root CA"))
        inter_name = _name(("C", "TW"), ("O", "Kelvora Test Trust"), ("OU", "Issuing"),
                           ("CN", "Kelvora Test Issuing CA"))
        self.cert("root", root_name, "root", serial=0x01, not_before=now - d(3650),
                  not_after=now + d(3650), ca=True, key_usage="ca")
        self.cert("inter", inter_name, "inter", "root", serial=0x1001, not_before=now - d(1825),
                  not_after=now + d(1825), ca=True, key_usage="ca", path_len=0,
                  crl_dp=[CRL_BASE + "/root.crl"])
        self.cert("inter_expired", inter_name, "inter", "root", serial=0x1002,
                  not_before=now - d(3000), not_after=now - d(30), ca=True, key_usage="ca",
                  path_len=0, crl_dp=[CRL_BASE + "/root.crl"])
        # A renewal of the issuing CA with the same key, so the same SKI.
        self.cert("inter_renewed", inter_name, "inter", "root", serial=0x1003,
                  not_before=now - d(10), not_after=now + d(1825), ca=True, key_usage="ca",
                  path_len=0, crl_dp=[CRL_BASE + "/root.crl"])

        # A second issuing CA under the root, on the path of no signer: a bundle that holds
        # it has more CA certificates than any signer's chain.
        self.key("inter_other")
        self.cert("inter_other", _name(("C", "TW"), ("O", "Kelvora Test Trust"), ("OU", "Issuing"),
                                       ("CN", "Kelvora Test Other Issuing CA")),
                  "inter_other", "root", serial=0x1004, not_before=now - d(1825),
                  not_after=now + d(1825), ca=True, key_usage="ca", path_len=0,
                  crl_dp=[CRL_BASE + "/root.crl"])

        # A CA whose authority key identifier is its own SKI without being a root: its
        # issuer is a root with the same key.  Key identifiers that lead back to themselves.
        self.key("loop")
        self.cert("loop_root", _name(("C", "TW"), ("O", "Kelvora Test Trust"), ("CN", "Loop Root CA")),
                  "loop", serial=0x2001, not_before=now - d(365), not_after=now + d(3650),
                  ca=True, key_usage="ca")
        self.cert("loop_ca", _name(("C", "TW"), ("O", "Kelvora Test Trust"), ("CN", "Loop CA")),
                  "loop", "loop_root", serial=0x2002, not_before=now - d(365),
                  not_after=now + d(3650), ca=True, key_usage="ca")

        ee_dp = [CRL_BASE + "/inter.crl"]
        one_year = dict(not_before=now - d(30), not_after=now + d(335))
        # The main signer: serial 0x0A1B, two OU values, full-name and relative CRL points.
        self.cert("ee_valid", _name(("C", "TW"), ("O", "Kelvora Brokerage"), ("OU", "Trading"),
                                    ("OU", "Retail"), ("CN", "A123456789-00-Valid Signer")),
                  "ee", "inter", serial=0x0A1B, crl_dp=ee_dp, crl_dp_relative="inter-crl",
                  **one_year)
        self.cert("ee_expired", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                      ("CN", "Expired Signer")),
                  "ee", "inter", serial=0x0B01, not_before=now - d(400), not_after=now - d(35),
                  crl_dp=ee_dp)
        self.cert("ee_notyet", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                     ("CN", "Future Signer")),
                  "ee", "inter", serial=0x0B02, not_before=now + d(30), not_after=now + d(400),
                  crl_dp=ee_dp)
        self.cert("ee_nodigsig", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                       ("CN", "Encipher Only Signer")),
                  "ee", "inter", serial=0x0B03, key_usage="encipher", crl_dp=ee_dp, **one_year)
        self.cert("ee_nonrep", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                     ("CN", "NonRepudiation Signer")),
                  "ee", "inter", serial=0x0B04, key_usage="nonrep", crl_dp=ee_dp, **one_year)
        self.cert("ee_noku", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                   ("CN", "No KeyUsage Signer")),
                  "ee", "inter", serial=0x0B05, key_usage=None, crl_dp=None, **one_year)
        # Another organisation and country; the name ends with an OU.
        self.cert("ee_orgb", _name(("C", "US"), ("O", "Other Org B"), ("CN", "OrgB Signer"),
                                   ("OU", "Desk 7")),
                  "ee2", "inter", serial=0x0B06, crl_dp=ee_dp, **one_year)
        # Two O values.
        self.cert("ee_multi_o", _name(("C", "TW"), ("O", "Kelvora Brokerage"), ("O", "Other Org B"),
                                      ("OU", "Trading"), ("CN", "Multi Org Signer")),
                  "ee2", "inter", serial=0x0B07, crl_dp=ee_dp, **one_year)
        # Issued by the root directly.
        self.cert("ee_root_issued", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                          ("CN", "Root Issued Signer")),
                  "ee2", "root", serial=0x0B08, crl_dp=[CRL_BASE + "/root.crl"], **one_year)
        # A serial whose top bit is set: its DER integer starts with a zero byte.
        self.cert("ee_highbit", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                      ("CN", "High Bit Serial Signer")),
                  "ee2", "inter", serial=0xC0FFEE, crl_dp=ee_dp, **one_year)
        self.cert("ee_ec", _name(("C", "TW"), ("O", "Kelvora Brokerage"), ("CN", "EC Signer")),
                  "ee_ec", "inter", serial=0x0B09, crl_dp=ee_dp, **one_year)
        # One certificate per revocation reason, plus one revoked without a reason.
        for i, (rname, _code) in enumerate(REASONS):
            self.cert("ee_revoked_" + rname,
                      _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                            ("CN", "Revoked %s" % rname)),
                      "ee2", "inter", serial=0x0C00 + i, crl_dp=ee_dp, **one_year)
        self.cert("ee_revoked_noreason", _name(("C", "TW"), ("O", "Kelvora Brokerage"),
                                               ("CN", "Revoked without reason")),
                  "ee2", "inter", serial=0x0CFF, crl_dp=ee_dp, **one_year)

        # PKCS#12 files.
        chain = ("inter", "root")
        self.p12("ee_valid_aes", "ee_valid", chain, "aes")
        self.p12("ee_valid_aes_nochain", "ee_valid", (), "aes")
        self.p12("ee_valid_rc2", "ee_valid", chain, "rc2")
        self.p12("ee_valid_3des", "ee_valid", chain, "3des")
        for c in ("ee_expired", "ee_notyet", "ee_nodigsig", "ee_nonrep", "ee_orgb", "ee_multi_o",
                  "ee_ec", "ee_noku", "ee_root_issued"):
            self.p12(c, c, chain if c != "ee_root_issued" else ("root",), "aes")
        self.p12("ee_orgb_nochain", "ee_orgb", (), "aes")
        with open(self.path(self.rel("p12", "not_pkcs12.p12")), "wb") as f:
            f.write(b"this is not a PKCS#12 file\n")
        self.m["p12"]["not_pkcs12"] = {"path": self.rel("p12", "not_pkcs12.p12"), "cert": None,
                                       "chain": [], "encryption": None, "password": PASSWORD}

        # Certificate bundles.
        self.p7b("chain", ["root", "inter"])
        self.p7b("chain_noroot", ["inter"])
        self.p7b("chain_two_issuers", ["root", "inter_other", "inter"])
        self.p7b("chain_expired_inter", ["root", "inter_expired"])
        # The issuing CA beside a CA that fails its check: the bundle is refused whole.
        self.p7b("chain_and_expired_inter", ["root", "inter_expired", "inter"])
        self.p7b("chain_with_ee", ["root", "inter", "ee_valid", "ee_orgb"])
        self.p7b("root_only", ["root"])
        self.p7b("chain_dup_ski", ["root", "inter_renewed", "inter"])
        self.p7b("chain_ski_loop", ["loop_ca", "loop_root"])

        # CRLs of the issuing CA and of the root.
        revoked = [("ee_revoked_" + r, getattr(x509.ReasonFlags, r)) for r, _ in REASONS]
        revoked.append(("ee_revoked_noreason", None))
        self.crl("inter_reasons", "inter", revoked, now - d(1), now + d(7))
        self.crl("inter_empty", "inter", [], now - d(1), now + d(7))
        self.crl("inter_expired", "inter", revoked, now - d(10), now - d(1))
        self.crl("inter_no_next", "inter", revoked, now - d(1), None)
        # A second CRL of the issuing CA: lists a certificate of inter_reasons again with
        # another reason, and the serial with a leading zero byte.
        self.crl("inter_second", "inter",
                 [("ee_revoked_unspecified", x509.ReasonFlags.key_compromise),
                  ("ee_highbit", x509.ReasonFlags.superseded)], now - d(1), now + d(7))
        self.crl("root_current", "root", [], now - d(1), now + d(30))
        self.crl("root_revokes_inter", "root", [("inter", x509.ReasonFlags.ca_compromise)],
                 now - d(1), now + d(30))
        self.m["reasons"] = dict(REASONS)

        with open(self.path(MANIFEST), "w") as f:
            json.dump(self.m, f, indent=1, sort_keys=True)
        # The same facts as "dotted.key=value" lines for readers without a JSON parser
        # (lists by index, null as an empty value, true/false as 1/0).
        with open(self.path(MANIFEST_FLAT), "w") as f:
            for k, v in _flatten(self.m):
                f.write("%s=%s\n" % (k, v))
        return self.m


def _flatten(v, prefix=""):
    if isinstance(v, dict):
        for k in sorted(v):
            yield from _flatten(v[k], prefix + str(k) + ".")
    elif isinstance(v, list):
        yield prefix + "count", len(v)
        for i, x in enumerate(v):
            yield from _flatten(x, prefix + str(i) + ".")
    elif v is None:
        yield prefix[:-1], ""
    elif isinstance(v, bool):
        yield prefix[:-1], int(v)
    else:
        yield prefix[:-1], v


# -- minimal DER helpers for the CRL without nextUpdate ---------------------------------
def _der_read(buf, pos):
    """(tag, header length, content length) of the element at pos."""
    tag = buf[pos]
    ln = buf[pos + 1]
    if ln < 0x80:
        return tag, 2, ln
    n = ln & 0x7F
    return tag, 2 + n, int.from_bytes(buf[pos + 2:pos + 2 + n], "big")


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def _der(tag, content):
    return bytes([tag]) + _der_len(len(content)) + content


def _drop_next_update(crl_der, key):
    """Re-sign a CRL without its nextUpdate field (a form the builder cannot make)."""
    _t, h, _l = _der_read(crl_der, 0)
    tbs_pos = h
    _t, th, tl = _der_read(crl_der, tbs_pos)
    tbs_end = tbs_pos + th + tl
    pos = tbs_pos + th
    fields = []
    while pos < tbs_end:
        t, eh, el = _der_read(crl_der, pos)
        fields.append((t, crl_der[pos:pos + eh + el]))
        pos += eh + el
    algid = crl_der[tbs_end:tbs_end + sum(_der_read(crl_der, tbs_end)[1:])]
    # version, signature, issuer, thisUpdate, nextUpdate, ...: drop the second time.
    times = [i for i, (t, _) in enumerate(fields) if t in (0x17, 0x18)]
    del fields[times[1]]
    tbs = _der(0x30, b"".join(f for _, f in fields))
    sig = key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    return _der(0x30, tbs + algid + _der(0x03, b"\x00" + sig))


# -- public entry points ----------------------------------------------------------------
def generate(out):
    """Generate the test PKI into out (created; earlier contents replaced) and return its manifest."""
    if x509 is None:
        raise ModuleNotFoundError("generating the test PKI needs the cryptography package",
                                  name="cryptography")
    out = os.path.abspath(out)
    parent = os.path.dirname(out) or "."
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".testpki-", dir=parent)
    try:
        m = _Gen(work).build()
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    m["root"] = out
    return m


def load(out=None):
    """The manifest of a generated test PKI (out defaults to $KELVORA_TESTPKI), with its
    folder under the key "root"."""
    out = out or os.environ["KELVORA_TESTPKI"]
    with open(os.path.join(out, MANIFEST)) as f:
        m = json.load(f)
    m["root"] = os.path.abspath(out)
    return m


def path(m, rel):
    """Absolute path of a manifest-relative file."""
    return os.path.join(m["root"], rel)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="output folder")
    a = ap.parse_args(argv)
    generate(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
