"""Finds and loads libtelvaro and declares the C functions of <vtx/telvaro_c.h>."""

import ctypes
import os
import sys

# The C interface's ABI version: the library's SONAME and DLL name follow it.
if sys.platform == "win32":
    NAMES = ("telvaro.dll",)
elif sys.platform == "darwin":
    NAMES = ("libtelvaro.1.dylib",)
else:
    NAMES = ("libtelvaro.so.1",)

ProgressFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32)


class Chip(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 16),
        ("attr", ctypes.c_uint8),
        ("port_count", ctypes.c_uint16),
        ("ports", (ctypes.c_uint8 * 2) * 256),
    ]


Record = ctypes.c_uint8 * 40
_LINE = ctypes.c_void_p
_U8 = ctypes.c_uint8
_U32 = ctypes.c_uint32
_P_U8 = ctypes.POINTER(ctypes.c_uint8)
_P_U32 = ctypes.POINTER(ctypes.c_uint32)

_SIGNATURES = {
    "vtx_error_text": (ctypes.c_char_p, [ctypes.c_int]),
    "vtx_line_open": (_LINE, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]),
    "vtx_line_close": (None, [_LINE]),
    "vtx_relay_through": (ctypes.c_int, [_LINE, _U8]),
    "vtx_relay_clear": (ctypes.c_int, [_LINE]),
    "vtx_set_query_timeout": (ctypes.c_int, [_LINE, ctypes.c_int32]),
    "vtx_set_rs485": (ctypes.c_int, [_LINE, ctypes.c_int, ctypes.c_int, ctypes.c_int32,
                                     ctypes.c_int32]),
    "vtx_set_local_echo": (ctypes.c_int, [_LINE, ctypes.c_int]),
    "vtx_get_info_length": (ctypes.c_int, [_LINE, _U8, _P_U8, _P_U32]),
    "vtx_get_state": (ctypes.c_int, [_LINE, _U8, ctypes.POINTER(Chip), _U32, _P_U32]),
    "vtx_set_address": (ctypes.c_int, [_LINE, _U8, _U8]),
    "vtx_connect_direct": (ctypes.c_int, [_LINE, _P_U8]),
    "vtx_connect_dtr": (ctypes.c_int, [_LINE, _P_U8]),
    "vtx_connect_address": (ctypes.c_int, [_LINE, _U8, _P_U8]),
    "vtx_program_info": (ctypes.c_int, [_LINE, _P_U32, _P_U32, _P_U32]),
    "vtx_program_image": (
        ctypes.c_int,
        [_LINE, _P_U8, ctypes.c_size_t, _P_U8, ctypes.c_size_t, _U32, ProgressFn, ctypes.c_void_p],
    ),
    "vtx_to_work": (ctypes.c_int, [_LINE]),
    "vtx_disconnect": (ctypes.c_int, [_LINE]),
    "vtx_device_in_loader": (ctypes.c_int, [_LINE]),
}


def _candidates():
    """Where the library is looked for, in order."""
    explicit = os.environ.get("TELVARO_LIBRARY")
    if explicit:
        yield explicit
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for name in NAMES:
        yield os.path.join(here, name)
    try:
        from . import _installed  # written by cmake --install: the prefix's library folder
    except ImportError:
        pass
    else:
        for name in NAMES:
            yield os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR, name))
    # The dynamic loader's own search (system library folders, LD_LIBRARY_PATH, PATH).
    yield from NAMES


def load():
    tried = []
    for candidate in _candidates():
        if os.path.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate + " (missing)")
            continue
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = argtypes
        return library
    raise OSError("telvaro: cannot load the telvaro library; tried " + "; ".join(tried) +
                  ". Set TELVARO_LIBRARY to the library's path.")
