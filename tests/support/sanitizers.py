"""What a child interpreter needs when the suites run on modules built with the
sanitizers (make memcheck): the runtime preloaded into the uninstrumented
interpreter, the runtimes' settings and the allocator. Outside such a run none of
these is set and the functions below change nothing."""
import os

# The settings the suites' own process got from make memcheck (tests/CMakeLists.txt).
SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def inherited():
    """The sanitizer settings of this process, for a child started with an environment
    of its own making: without the preloaded runtime it could not load the modules."""
    return {k: os.environ[k] for k in SETTINGS if k in os.environ}


def preload(library):
    """The settings that preload `library` into a child along with the inherited
    runtime. The library goes first, so that what it replaces (operator new) is what
    the whole process uses rather than the runtime's own; the runtime is then told that
    it does not come first on purpose. It is still loaded before the C library, so its
    malloc, which the library's operator new calls, keeps watching every allocation."""
    runtime = os.environ.get("LD_PRELOAD")
    if not runtime:
        return {"LD_PRELOAD": library}
    return {"LD_PRELOAD": library + " " + runtime,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def debug_allocator():
    """PYTHONMALLOC for a child that wants the allocator's debug hooks: on top of malloc
    where the suites run on it (AddressSanitizer then sees every object's memory),
    otherwise on pymalloc."""
    return "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
