"""The repository's commands: the package installer, the CI entry point and the demo run."""
import importlib.util
import json
import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEPS = os.path.join(ROOT, "tools", "deps.sh")
CI = os.path.join(ROOT, ".ci", "run")


def _listed(script):
    """What a script says it would do (its --list): one item a line."""
    r = subprocess.run([script, "--list"], capture_output=True, text=True, check=True)
    return r.stdout.splitlines()


# The package installer's list and CI's steps, as the scripts give them.
PACKAGES = _listed(DEPS)
CI_STEPS = _listed(CI)


def _tool(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def fakes(tmp_path):
    """A folder of stand-in commands put first on PATH; each call of apt-get or sudo is recorded."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    calls = tmp_path / "calls"
    for name in ("apt-get", "sudo"):
        _tool(bin_, name, f'echo "{name} $*" >> "{calls}"\n')
    env = dict(os.environ, PATH=f"{bin_}:{os.environ['PATH']}")
    return bin_, calls, env


def _installed_except(bin_, missing):
    """dpkg-query answering "installed" for every package but those given."""
    cases = "".join(f'  {p}) exit 1 ;;\n' for p in missing)
    _tool(bin_, "dpkg-query", 'eval pkg=\\${$#}\ncase "$pkg" in\n' + cases
          + '  *) printf "install ok installed" ;;\nesac\n')


@pytest.fixture
def make_with_fake_cmake(fakes, tmp_path):
    """The environment of a make whose cmake records its arguments, one call a line, and
    the file of the record; every package counts as installed. A call made with a
    CMAKE_BUILD_PARALLEL_LEVEL in its environment is recorded after "jobs=N "."""
    bin_, _, env = fakes
    _installed_except(bin_, [])
    record = tmp_path / "cmake"
    _tool(bin_, "cmake", 'echo "${CMAKE_BUILD_PARALLEL_LEVEL:+jobs=$CMAKE_BUILD_PARALLEL_LEVEL }'
          f'$*" >> "{record}"\n')
    # No settings of a make above this one: `make test WERROR=1` (CI) passes its
    # settings on in MAKEFLAGS and exports each to the environment too.
    for k in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "WERROR", "CMAKE_BUILD_PARALLEL_LEVEL"):
        env.pop(k, None)
    return env, record


def _preset(source, name):
    """A configure preset of source/CMakePresets.json with what it inherits: its folder
    (relative to the root) and its cache variables."""
    presets = {p["name"]: p for p in json.load(open(os.path.join(ROOT, source,
                                                               "CMakePresets.json")))
               ["configurePresets"]}

    def resolve(name):
        p = presets[name]
        folder, cache = None, {}
        parents = p.get("inherits", [])
        # The first of several parents wins where they differ.
        for parent in reversed([parents] if isinstance(parents, str) else parents):
            pfolder, pcache = resolve(parent)
            folder = pfolder or folder
            cache.update(pcache)
        cache.update({k: v["value"] if isinstance(v, dict) else v
                      for k, v in p.get("cacheVariables", {}).items()})
        return p.get("binaryDir", folder), cache

    folder, cache = resolve(name)
    sources = {"${sourceDir}": os.path.join(ROOT, source), "${sourceParentDir}":
               os.path.dirname(os.path.join(ROOT, source))}
    for macro, path in sources.items():
        folder = folder.replace(macro, path)
    return os.path.relpath(os.path.normpath(folder), ROOT), cache


def _configured(call):
    """The folder and cache variables of a recorded `cmake --preset NAME ...` call: the
    preset's, with the -B and -D arguments given on top."""
    args = call.split()
    folder, cache = _preset(".", args[args.index("--preset") + 1])
    if "-B" in args:
        folder = args[args.index("-B") + 1]
    cache.update(a[2:].split("=", 1) for a in args if a.startswith("-D"))
    return folder, cache


def _source_copy(folder):
    """A copy of the source tree without its build folders, in `folder`."""
    import shutil
    shutil.copytree(ROOT, folder, ignore=lambda d, names: [
        n for n in names if n.startswith(("build", ".git", "__pycache__"))])
    return folder


@pytest.mark.parametrize("missing", [[], [-1], [0, len(PACKAGES) // 2]],
                         ids=["none", "last", "first-and-middle"])
def test_deps_installs_only_what_is_missing(fakes, missing):
    bin_, calls, env = fakes
    missing = list(dict.fromkeys(PACKAGES[i] for i in missing))
    _installed_except(bin_, missing)
    r = subprocess.run([DEPS], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    made = calls.read_text().splitlines() if calls.exists() else []
    if not missing:
        assert (made, r.stdout, r.stderr) == ([], "", "")
        return
    prefix = "" if os.getuid() == 0 else "sudo "
    assert made == [prefix + "apt-get update -qq",
                    prefix + "apt-get install -y -qq --no-install-recommends " + " ".join(missing)]
    assert r.stdout == "installing: " + " ".join(missing) + "\n"


@pytest.mark.parametrize("args", [[], ["clang-14", "libclang-rt-14-dev"]], ids=["list", "named"])
def test_deps_asks_for_every_package_it_needs(fakes, args):
    """Without arguments the whole list, in its order; with them, the packages named alone."""
    bin_, calls, env = fakes
    asked = bin_.parent / "asked"
    _tool(bin_, "dpkg-query", f'eval pkg=\\${{$#}}\necho "$pkg" >> "{asked}"\n'
          'printf "install ok installed"\n')
    r = subprocess.run([DEPS, *args], env=env, capture_output=True)
    assert r.returncode == 0
    assert asked.read_text().split() == (args or PACKAGES)
    assert not calls.exists()


def test_listing_runs_nothing(fakes, tmp_path):
    """--list of the installer and of CI only prints: no package is looked up or
    installed, no step is run."""
    bin_, calls, env = fakes
    for name in ("dpkg-query", "make"):
        _tool(bin_, name, f'echo "{name} $*" >> "{calls}"\n')
    for script in (DEPS, CI):
        r = subprocess.run([script, "--list"], env=env, cwd=tmp_path, capture_output=True,
                           text=True)
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout.strip()
    assert not calls.exists()


def test_ci_steps_are_targets_and_settings_of_the_makefile():
    """make takes an unknown setting silently: each step names a target and settings that
    the Makefile has."""
    makefile = open(os.path.join(ROOT, "Makefile")).read()
    targets = set(" ".join(re.findall(r"^\.PHONY:(.*)$", makefile, re.M)).split())
    for step in CI_STEPS:
        target, *settings = step.split()
        assert target in targets, step
        for name in (s.split("=", 1)[0] for s in settings):
            assert re.search(r"^(\S+:\s*)?(export\s+)?%s\s*[?:+]?=" % re.escape(name),
                             makefile, re.M), step


@pytest.mark.parametrize("failing", [None] + CI_STEPS)
def test_ci_runs_its_steps_from_the_root_and_stops_at_a_failure(fakes, tmp_path, failing):
    bin_, _, env = fakes
    record = tmp_path / "make"
    _tool(bin_, "make", f'echo "$(pwd) $*" >> "{record}"\n'
          f'[ "$*" != "{failing}" ] || exit 2\n')
    r = subprocess.run([CI], env=env, cwd=tmp_path)
    assert (r.returncode != 0) == (failing is not None)
    ran = CI_STEPS[:CI_STEPS.index(failing) + 1] if failing else CI_STEPS
    assert record.read_text() == "".join(f"{ROOT} {step}\n" for step in ran)


@pytest.mark.parametrize("status", [0, 3])
@pytest.mark.parametrize("keep", [False, True], ids=["temporary", "kept"])
def test_quiet_shows_the_whole_output_only_when_the_command_fails(tmp_path, status, keep):
    """The output is held in a temporary file, or with --keep in the file named (its folder
    made when missing), and shown whole when the command fails."""
    script = "echo one; echo two >&2; echo three; exit %d" % status
    kept = tmp_path / "logs" / "step.log"
    r = subprocess.run([os.path.join(ROOT, "tools", "quiet.sh"),
                        *(["--keep", str(kept)] if keep else []), "sh", "-c", script],
                       cwd=tmp_path, env=dict(os.environ, TMPDIR=str(tmp_path)),
                       capture_output=True, text=True)
    assert r.returncode == status
    assert r.stdout == ""
    shown = "" if status == 0 else "one\ntwo\nthree\n"
    if keep:
        shown += "" if status == 0 else "(kept in %s)\n" % kept
        assert kept.read_text() == "one\ntwo\nthree\n"
        kept.unlink()
        kept.parent.rmdir()
    assert r.stderr == shown
    assert os.listdir(tmp_path) == []


def test_build_carries_the_bundles_of_the_source_folder_into_the_package(tmp_path):
    """A .p7b put into kelvora/QELM/P7B/ reaches the built package's P7B/ (each
    interpreter's build makes its package with the same rules); one taken out of the
    folder leaves the package at the next build."""
    src, build = _source_copy(tmp_path / "src"), tmp_path / "build"
    bundles = src / "kelvora" / "QELM" / "P7B"
    names = ["Oskel Secure CA_2012.p7b", "QELM Financial User CA_2017.p7b"]
    for i, name in enumerate(names):
        (bundles / name).write_bytes(b"bundle %d" % i)
    staged = build / "python" / "kelvora" / "QELM" / "P7B"

    def run(*args):
        r = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr

    run("cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", "-DKELVORA_MODULES_ONLY=ON",
        "-DPython3_EXECUTABLE=/usr/bin/python3")
    run("cmake", "--build", str(build), "--target", "stage_p7b")
    assert sorted(p.name for p in staged.iterdir()) == names
    assert [(staged / n).read_bytes() for n in names] == [b"bundle 0", b"bundle 1"]

    (bundles / names[0]).unlink()
    (bundles / names[1]).write_bytes(b"renewed")
    run("cmake", "--build", str(build), "--target", "stage_p7b")
    assert [p.name for p in staged.iterdir()] == names[1:]
    assert (staged / names[1]).read_bytes() == b"renewed"


def test_demo_runs_the_whole_road(tmp_path):
    import kelvora
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kelvora.__file__)))
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [package_root, os.path.join(ROOT, "tests")] + inherited))
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")],
                       env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    signed = [
        "activated: True",
        "broker: signature verified",
        "tampered signature: false - signature rejected",
        "temporary files removed: True",
    ]
    for line in [
        "caught ServerError: 401 : token expired",
        "placed: ok=True seqno=000321",
        "change: qty changed",
        "cancel: cancelled",
        "five-level book:",
        "catalogue S:", "catalogue F:", "catalogue O:", "catalogue I:",
        "AccountMargin(",
        "demo finished",
    ]:
        assert line in out
    # The signed road needs xxhash and cryptography, which Debian builds for its own
    # interpreter only; elsewhere the section says what it lacks.
    if all(importlib.util.find_spec(m) for m in ("xxhash", "cryptography")):
        assert all(line in out for line in signed)
    else:
        assert not any(line in out for line in signed)
        assert "skipped: this section needs the package" in out
    assert os.listdir(tmp_path) == []


def test_warnings_as_errors_build_in_a_folder_of_their_own(make_with_fake_cmake):
    """CI's WERROR=1 and a user's build configure and build different folders, so that
    switching between them rebuilds neither; only CI's makes warnings errors. Another
    interpreter's modules go to py3.x/ in the folder of the setting, and the builds nested
    in the whole build get make's JOBS."""
    env, record = make_with_fake_cmake
    # Any path but /usr/bin/python3 is another interpreter's build (Debian's own under the
    # name its link points to among them).
    other = "PY=%s" % os.path.realpath(sys.executable)
    version = "py%d.%d" % sys.version_info[:2]

    def build(*settings):
        record.write_text("")
        r = subprocess.run(["make", "-s", "-C", ROOT, "build", "JOBS=3", *settings], env=env,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        configure, build_ = record.read_text().splitlines()
        folder, cache = _configured(configure)
        assert build_ == "jobs=3 --build %s -j 3" % folder
        return folder, cache["KELVORA_WERROR"], cache.get("KELVORA_MODULES_ONLY", "OFF")

    assert build() == build("WERROR=0") == ("build", "OFF", "OFF")
    assert build("WERROR=1") == ("build-werror", "ON", "OFF")
    assert build(other) == ("build/" + version, "OFF", "ON")
    assert build(other, "WERROR=1") == ("build-werror/" + version, "ON", "ON")


@pytest.mark.parametrize("source, preset, folder", [
    (".", "memcheck", "ASAN_BUILD"), (".", "refcheck", "REF_BUILD"),
    ("fuzz", "fuzz", "FUZZ_BUILD")])
def test_the_makefile_works_in_the_folders_its_presets_configure(source, preset, folder):
    """make memcheck, refcheck and fuzz configure with a preset and then build and run in
    a folder the Makefile names: the same one."""
    makefile = open(os.path.join(ROOT, "Makefile")).read()
    named = re.search(r"^%s\s*:=\s*(\S+)$" % folder, makefile, re.M).group(1)
    assert _preset(source, preset)[0] == named


def test_a_suite_runs_by_hand_from_the_root(tmp_path):
    """`python3 -m pytest tests/python/test_x.py` from the root after a build, with none
    of what a ctest entry sets: tests/conftest.py finds the build made for the running
    interpreter, its test-only modules (the preloaded allocation failure library among
    them) and a test PKI. The root is one of the test's own, holding the suites and a
    build folder that links to the build under test, whatever the checkout's build
    folders hold."""
    import kelvora
    built = os.path.dirname(os.path.dirname(os.path.abspath(kelvora.__file__)))
    testmods = os.path.join(os.path.dirname(built), "testmods")
    assert os.path.isdir(testmods), testmods
    root = tmp_path / "checkout"
    for part in ("conftest.py", "python", "support"):
        source = os.path.join(ROOT, "tests", part)
        target = root / "tests" / part
        if os.path.isdir(source):
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    build = root / "build"
    build.mkdir()
    (build / "python").symlink_to(built)
    (build / "testmods").symlink_to(testmods)
    if os.environ.get("KELVORA_TESTPKI"):
        (build / "testpki").symlink_to(os.environ["KELVORA_TESTPKI"])
    # What the ctest entry adds: the package, the helpers and the test-only modules.
    given = {built, os.path.join(ROOT, "tests"), testmods}
    kept = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if p and os.path.abspath(p) not in given]
    env = {k: v for k, v in os.environ.items() if k != "KELVORA_TESTPKI"}
    env["PYTHONPATH"] = os.pathsep.join(kept)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "tests/python/test_ca_object.py", "-k",
                        "memory_runs_out or activation_and_signing"],
                       cwd=root, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
    assert "2 passed" in r.stdout


def test_install_builds_the_package_and_installs_it_under_the_prefix(make_with_fake_cmake):
    """make install PREFIX=DIR: the package built quietly, then CMake's install of that build
    into DIR; without PREFIX it stops before anything runs."""
    env, record = make_with_fake_cmake
    r = subprocess.run(["make", "-s", "-C", ROOT, "install", "JOBS=1"], env=env,
                       capture_output=True, text=True)
    assert r.returncode != 0 and "PREFIX=DIR" in r.stderr
    assert not record.exists()
    r = subprocess.run(["make", "-s", "-C", ROOT, "install", "JOBS=1", "PREFIX=/opt/host"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    configure, build, install = record.read_text().splitlines()
    assert _configured(configure)[0] == "build"
    assert build == "--build build -j 1 --target package"
    assert install == "--install build --prefix /opt/host"


def test_clang_format_is_in_the_base_list():
    """make test checks the formatting, so the packages make deps installs hold clang-format."""
    assert "clang-format" in PACKAGES


def test_configuring_makes_no_folder_of_another_interpreter_before_its_build(tmp_path):
    """A build of the package alone (make demo) leaves no empty build/py3.x behind: the other
    interpreters' folders are made by their own configure step."""
    src, build = _source_copy(tmp_path / "src"), tmp_path / "build"
    fake = tmp_path / "python3.99"
    _tool(tmp_path, "python3.99", "echo 3.99\n")
    r = subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja",
                        "-DPython3_EXECUTABLE=/usr/bin/python3", "-DKELVORA_PYTHONS=%s" % fake],
                       cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "modules_py3.99" in (build / "build.ninja").read_text()
    assert not (build / "py3.99").exists()
