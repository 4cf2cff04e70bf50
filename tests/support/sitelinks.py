"""Makes a folder of links to this interpreter's pure-Python test packages.

Another CPython (3.8 to 3.13) puts the folder on its path to run the suites with
Debian's pytest and requests. Compiled packages are left out: they are built for
this interpreter only.

    sitelinks.py OUT
"""
import importlib.util
import os
import sys

# pytest with what it imports (tomli and exceptiongroup before 3.11), requests with its own.
PACKAGES = ["pytest", "_pytest", "pluggy", "iniconfig", "packaging", "py", "attr", "attrs",
            "tomli", "exceptiongroup",
            "requests", "urllib3", "idna", "certifi", "charset_normalizer", "chardet", "six"]
COMPILED = (".so", ".pyd")


def origin(name):
    """The file or package folder of a top-level module, or None when it is not there."""
    found = importlib.util.find_spec(name)
    if found is None or found.origin is None:
        return None
    if found.submodule_search_locations:
        return os.path.dirname(found.origin)
    return found.origin


def compiled(path):
    if os.path.isfile(path):
        return path.endswith(COMPILED)
    return any(f.endswith(COMPILED) for _, _, files in os.walk(path) for f in files)


def main(out):
    os.makedirs(out, exist_ok=True)
    for entry in os.listdir(out):
        os.unlink(os.path.join(out, entry))
    missing = []
    for name in PACKAGES:
        path = origin(name)
        if path is None:
            missing.append(name)
            continue
        if compiled(path):
            continue
        os.symlink(path, os.path.join(out, os.path.basename(path)))
    # py.py stands in for the py package in newer pytest releases: either form will do.
    required = [n for n in missing if n not in ("py", "attr", "attrs", "chardet", "six",
                                                "tomli", "exceptiongroup")]
    if required:
        sys.exit("missing test packages: " + " ".join(required))


if __name__ == "__main__":
    main(sys.argv[1])
