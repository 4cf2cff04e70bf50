"""A stand-in for the `xxhash` package on interpreters that Debian ships no binding for.

Only what the certificate module calls: `xxh32_hexdigest`, over the system library
libxxhash through ctypes. Used by the test runs on other interpreters, never shipped:
a deployment installs the real `xxhash` package for its interpreter.
"""
import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
_lib.XXH32.argtypes = (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32)
_lib.XXH32.restype = ctypes.c_uint32


def xxh32_intdigest(data, seed=0):
    if isinstance(data, str):
        data = data.encode()
    data = bytes(data)
    return _lib.XXH32(data, len(data), seed)


def xxh32_hexdigest(data, seed=0):
    return "%08x" % xxh32_intdigest(data, seed)
