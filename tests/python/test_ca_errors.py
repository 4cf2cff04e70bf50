"""kelvora.QELM.ca: the error-name file, raise_error, CaError and what loading the module binds."""
import re
from pathlib import Path

import pytest

import kelvora.QELM.ca as ca
from support.ca import PASSWORD, cert, leftovers, pki, run_python, workdir  # noqa: F401

MODULE_FOLDER = Path(ca.__file__).parent
SOURCE_ROOT = Path(__file__).resolve().parents[2]


def table_of(tmp_path, data):
    (tmp_path / "cError.h").write_bytes(data)
    return ca.read_error_code_dict(tmp_path)


# -- read_error_code_dict ----------------------------------------------------------------
def test_two_crlf_lines(tmp_path):
    t = table_of(tmp_path, b"#define ERR_A 1001 // first\r\n#define ERR_B 1002 // second\r\n")
    assert t == {1001: {"error_msg": "first", "error": "ERR_A"},
                 1002: {"error_msg": "second", "error": "ERR_B"}}
    assert list(t[1001]) == ["error_msg", "error"]


@pytest.mark.parametrize("data, expected", [
    # the message is what follows the last "// "
    (b"#define E 7 // a // b\r\n", {7: {"error_msg": "b", "error": "E"}}),
    # LF line ends: the whole file is one line
    (b"#define ERR_A 1001 // first\n#define ERR_B 1002 // second\n",
     {1001: {"error_msg": "second\n", "error": "ERR_A"}}),
    (b"// comment\n#define ERR_A 1001 // first\n", {}),
    # comments, blank lines and pragmas are skipped; the last line of a code wins
    (b"// x\r\n#pragma once\r\n\r\n#define A 1 // one\r\n#define B 1 // uno\r\n",
     {1: {"error_msg": "uno", "error": "B"}}),
    # no marker: the whole line is the message; negative codes and code 0
    (b"#define M -1 plain\r\n#define Z 0 // ok", {-1: {"error_msg": "#define M -1 plain", "error": "M"},
                                                  0: {"error_msg": "ok", "error": "Z"}}),
    ("#define E 5 // 錯誤的參數\r\n".encode(), {5: {"error_msg": "錯誤的參數", "error": "E"}}),
])
def test_table_forms(tmp_path, data, expected):
    assert table_of(tmp_path, data) == expected


@pytest.mark.parametrize("data, exc", [
    (b"#define ONLY_NAME\r\n", IndexError),
    (b"#define E x12 // bad\r\n", ValueError),
    (b"#define  E 12 // two spaces\r\n", ValueError),  # the empty field shifts the code
    (b"#define E 1 // \xff\r\n", UnicodeDecodeError),
    (b"#define E 1 // fine\r\n#define\r\n", IndexError),  # no table when any line fails
])
def test_bad_files(tmp_path, data, exc):
    with pytest.raises(exc):
        table_of(tmp_path, data)


def str_reading(data):
    """The table as the str operations of the format read it: the reader cuts bytes, and
    must cut them exactly where these cut the text."""
    table = {}
    for line in data.decode("utf-8").split("\r\n"):
        if line.startswith("#define"):
            fields = line.split(" ")
            table[int(fields[2])] = {"error_msg": line.rsplit("// ", 1)[-1], "error": fields[1]}
    return table


@pytest.mark.parametrize("data", [
    b"#define E 1 // a\r\r\n#define F 2 // b\r\n\r\n",      # CR before CR LF stays in the line
    b"#define E 1 /// a//  // b\r\n",                        # overlapping markers: the last wins
    b"#define E 1 //\r\n#define F 2 ab// \r\n",               # a marker at the very end
    b"#define E 1 \r\n#define F 2\r\n",                      # trailing space; no field after the code
    b"#define E +3 // sign\r\n#define F 1_000 // underscore\r\n#define G -0 // minus zero\r\n",
    "#define \u932f 5 // \u932f\u8aa4\r\n#define G \u0661\u0662 // arabic digits\r\n".encode(),
    "#define X\u00a0Y 1 // no-break space is no separator\r\n#define A\u3000B 2 C 3\r\n".encode(),
    b"#defineX A 3 // glued\r\n #define B 4 // indented\r\n#DEFINE C 5\r\n",
    b"#define E 1 // nul \x00 inside\r\n#define F\x00 2 // x\r\n",
    b"\xef\xbb\xbf#define E 1 // after a BOM\r\n#define F 2 // m\r",
])
def test_reader_cuts_like_the_str_operations(tmp_path, data):
    assert table_of(tmp_path, data) == str_reading(data)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ca.read_error_code_dict(tmp_path)


def test_argument_is_positional_only(tmp_path):
    with pytest.raises(TypeError, match=r"read_error_code_dict\(\) takes no keyword arguments"):
        ca.read_error_code_dict(folder_path=tmp_path)
    with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
        ca.read_error_code_dict()


def library_codes():
    """The signing library's error codes and their names, from its list in pki/cErr.h."""
    source = (SOURCE_ROOT / "pki" / "cErr.h").read_text(encoding="utf-8")
    rows = re.findall(r"^\s*X\((ERR_[A-Z0-9_]+), (-?\d+), ", source, re.M)
    return {int(code): name for name, code in rows}


def test_shipped_file_names_the_library_codes():
    raw = (MODULE_FOLDER / "cError.h").read_bytes()
    assert b"\n" not in raw.replace(b"\r\n", b"")  # CR LF throughout
    t = ca.read_error_code_dict(MODULE_FOLDER)
    codes = library_codes()
    assert codes[0] == "ERR_SUCCESS" and codes[-1] == "ERR_INTERNAL"  # the list was read
    # every code the signing library has, those it returns without a text of its own
    # included, has its name and a message of its own
    for code, name in codes.items():
        assert t[code]["error"] == name, code
        assert t[code]["error_msg"], code
    assert len({e["error"] for e in t.values()}) == len(t)


# -- raise_error and CaError -------------------------------------------------------------
@pytest.mark.parametrize("code, table, text", [
    (5005, {}, " 5005 "),
    (5005, {5005: {"error": "E", "error_msg": "bad"}}, "E 5005 bad"),
    (0, {0: {"error": "OK", "error_msg": "fine"}}, "OK 0 fine"),
    (7, {7: {"error": "ONLY_NAME"}}, "ONLY_NAME 7 "),
    ("x", {}, " x "),
])
def test_raise_error(code, table, text):
    with pytest.raises(ca.CaError) as info:
        ca.raise_error(code, table)
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_raise_error_by_keyword_and_without_a_table():
    with pytest.raises(ca.CaError, match="^ 1 $"):
        ca.raise_error(error_code_dict={}, return_code=1)
    with pytest.raises(AttributeError):
        ca.raise_error(1, None)
    with pytest.raises(TypeError, match=r"raise_error\(\) takes exactly 2 positional arguments"):
        ca.raise_error(1)


def test_raise_error_uses_the_bound_ca_error(monkeypatch):
    class Other(Exception):
        pass
    monkeypatch.setattr(ca, "CaError", Other)
    with pytest.raises(Other, match="^ 3 $"):
        ca.raise_error(3, {})


def test_ca_error_class():
    assert ca.CaError.__bases__ == (Exception,)
    assert ca.CaError.__doc__ == "Ca Error"
    assert ca.CaError.__module__ == "kelvora.QELM.ca"
    assert ca.CaError.__qualname__ == "CaError"
    try:
        ca.raise_error(5005, {})
    except Exception as e:  # caught like any exception
        assert type(e) is ca.CaError


# -- module load -------------------------------------------------------------------------
def test_module_names():
    for name in ("sys", "time", "xxhash", "Path", "Thread", "quote", "P7SIGN_PROPS", "CaError",
                 "PyQELMSign", "read_error_code_dict", "raise_error", "init_ca", "get_sign",
                 "get_quote_sign", "gen_ca"):
        assert hasattr(ca, name), name
    for f in (ca.read_error_code_dict, ca.raise_error, ca.init_ca, ca.get_sign,
              ca.get_quote_sign, ca.gen_ca):
        assert f.__doc__ is None
    assert ca.quote.__module__ == "urllib.parse"
    assert (MODULE_FOLDER / "P7B").is_dir()


TEMPLATE_KEYS = [
    ("LOG.path", "logs"), ("LOG.file", "ca.log"), ("LOG.level", "WARN"),
    ("PSWD.license", None), ("PSWD.authKey", None),
    ("PFX.path", "{ca_path_folder}"), ("PFX.file", "{ca_name}"), ("PFX.checkValid", "true"),
    ("PKCS7.digest", "SHA256"), ("PKCS7.addCert", "1"), ("PKCS7.addPlainText", "true"),
    ("PKCS7.addTimestamp", "false"), ("P7B.path", "{p7b_path}"),
    ("P7B0.name", "Oskel Secure CA_2012.p7b"), ("P7B0.SKI", None),
    ("P7B1.name", "Oskel Secure CA_2014.p7b"), ("P7B1.SKI", None),
    ("P7B2.name", "QELM Financial User CA_2014.p7b"), ("P7B2.SKI", None),
    ("P7B3.name", "QELM Financial User CA_2017.p7b"), ("P7B3.SKI", None),
]


def template_values(text):
    assert text.endswith("\n")
    lines = text[:-1].split("\n")
    assert [l.split(" = ", 1)[0] for l in lines] == [k for k, _ in TEMPLATE_KEYS]
    values = dict(l.split(" = ", 1) for l in lines)
    for k, v in TEMPLATE_KEYS:
        if v is not None:
            assert values[k] == v, k
    return values


def test_template_with_random_secrets():
    v = template_values(ca.P7SIGN_PROPS)
    assert re.fullmatch(r"[0-9A-F]{128}", v["PSWD.license"])
    assert re.fullmatch(r"[A-Za-z]{4}\d{4}-\d{4}-\d{4}-\d{4}", v["PSWD.authKey"])


SETTINGS = {"KELVORA_PSWD_LICENSE": "ab" * 64, "KELVORA_PSWD_AUTHKEY": "Wxyz1234-5678-9012-3456",
            "KELVORA_P7B0_SKI": "0f" * 20, "KELVORA_P7B3_SKI": "C1" * 32}


def test_settings_fill_the_template(tmp_path):
    r = run_python("import kelvora.QELM.ca as ca; print(ca.P7SIGN_PROPS, end='')", tmp_path,
                   env=SETTINGS)
    assert r.returncode == 0, r.stderr
    v = template_values(r.stdout)
    assert v["PSWD.license"] == "AB" * 64
    assert v["PSWD.authKey"] == "Wxyz1234-5678-9012-3456"
    assert (v["P7B0.SKI"], v["P7B1.SKI"], v["P7B3.SKI"]) == ("0F" * 20, "", "C1" * 32)
    # unset secrets differ from one process to the next
    other = run_python("import kelvora.QELM.ca as ca; print(ca.P7SIGN_PROPS, end='')", tmp_path,
                       env={k: "" for k in SETTINGS})
    assert template_values(other.stdout)["PSWD.license"] != template_values(ca.P7SIGN_PROPS)["PSWD.license"]


@pytest.mark.parametrize("name, value", [
    ("KELVORA_PSWD_LICENSE", "ab" * 63),
    ("KELVORA_PSWD_LICENSE", "zz" * 64),
    ("KELVORA_PSWD_AUTHKEY", "Wx1z1234-5678-9012-3456"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz1234-5678-9012-345\n"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz-1234-5678-9012-3456"),
    ("KELVORA_P7B2_SKI", "0F" * 21),
    # too long, or of the right length but not hexadecimal, or another separator
    ("KELVORA_PSWD_LICENSE", "ab" * 64 + "c"),
    ("KELVORA_PSWD_LICENSE", "AB" * 128),
    ("KELVORA_P7B1_SKI", "0g" * 20),
    ("KELVORA_P7B0_SKI", "C1" * 31 + "xy"),
    ("KELVORA_P7B3_SKI", "0f" * 19 + " f"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz1234_5678_9012_3456"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz1234-5678+9012-3456"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz1234-5678-901203456"),
    ("KELVORA_PSWD_AUTHKEY", "Wxyz1234 5678 9012 3456"),
])
def test_bad_settings_fail_the_import_without_showing_the_value(tmp_path, name, value):
    r = run_python("import kelvora.QELM.ca", tmp_path, env={name: value})
    assert r.returncode != 0
    assert "ValueError: " + name in r.stderr
    assert value.strip() not in r.stderr


def test_missing_xxhash_fails_the_import(tmp_path):
    r = run_python("import sys; sys.modules['xxhash'] = None; import kelvora.QELM.ca", tmp_path)
    assert "ModuleNotFoundError: import of xxhash halted" in r.stderr
    # once xxhash is there, a later import works, and the class with it
    r = run_python("import sys, gc\n"
                   "sys.modules['xxhash'] = None\n"
                   "try:\n    import kelvora.QELM.ca\nexcept ImportError:\n    pass\n"
                   "del sys.modules['xxhash']\n"
                   "import kelvora.QELM.ca as ca\n"
                   "class Sub(ca.PyQELMSign):\n    pass\n"
                   "del Sub; gc.collect()\n"
                   "print(ca.PyQELMSign.__name__, sys.getrefcount(ca.PyQELMSign) > 1)\n", tmp_path)
    assert r.returncode == 0 and r.stdout.startswith("PyQELMSign True"), r.stderr


def test_secrets_reach_no_log_output_or_exception(cert, workdir):
    """A whole call sequence at the DEBUG level the module sets: every log file, standard
    output and standard error hold neither the password nor the two settings' values."""
    code = ("import kelvora.QELM.ca as ca\n"
            "ca.init_ca('signer.p12', %r)\n"
            "ca.get_sign('x')\n"
            "s = ca.PyQELMSign('signer.p12', %r, 'A123456789', '10.0.0.1')\n"
            "s.sign('y')\n"
            "for bad in (lambda: ca.init_ca('signer.p12', 'Wrong-Pass#91'),\n"
            "            lambda: ca.PyQELMSign('signer.p12', 'Wrong-Pass#91', 'A123456789', '10.0.0.1')):\n"
            "    try:\n        bad()\n    except ca.CaError as e:\n        print(repr(e), e.args)\n"
            % (PASSWORD, PASSWORD))
    r = run_python(code, workdir, env=SETTINGS)
    assert r.returncode == 0, r.stderr
    logs = sorted(workdir.glob("logs/**/*"))
    assert logs, "the DEBUG level writes a log file"
    seen = r.stdout + r.stderr + "".join(f.read_text("utf-8", "replace") for f in logs if f.is_file())
    assert "PSWD.license" in seen  # the names are logged, not the values
    import base64
    hexes = [w.encode().hex() for w in (PASSWORD, "Wrong-Pass#91")]
    for secret in (PASSWORD, "ab" * 64, "AB" * 64, SETTINGS["KELVORA_PSWD_AUTHKEY"], "Wrong-Pass#91",
                   *hexes, *(h.upper() for h in hexes), base64.b64encode(PASSWORD.encode()).decode()):
        assert secret not in seen, secret
    # hex dumps put a space between the bytes
    for h in hexes:
        spaced = " ".join(h[i:i + 2] for i in range(0, 16, 2))
        assert spaced not in seen.lower(), spaced
    assert leftovers() == []
