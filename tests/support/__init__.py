"""Fixtures and helpers shared by the suites."""
import subprocess

# The seven extension modules, by their dotted names.
MODULES = [
    "kelvora.backend.error",
    "kelvora.backend.http.stock.order",
    "kelvora.backend.http.account",
    "kelvora.backend.http.contract",
    "kelvora.backend.solace.tick",
    "kelvora.backend.solace.depth",
    "kelvora.QELM.ca",
]


def finish(proc, timeout):
    """Waits for a sweep's child: (its return code, or "hang" when it outlived
    `timeout` and was killed; the lines it printed, each prefix "call " etc. kept;
    its standard error)."""
    try:
        out, err = proc.communicate(timeout=timeout)
        rc = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        rc = "hang"
    return rc, out.decode("utf-8", "replace").splitlines(), err.decode("utf-8", "replace")


def tagged(lines, tag):
    """The lines that start with `tag` and a space, without it."""
    return [ln[len(tag) + 1:] for ln in lines if ln.startswith(tag + " ")]
