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


class ProgramResult(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in
                ("error", "step", "page", "eeprom_address", "retries", "left")] + \
               [(name, ctypes.c_uint32) for name in
                ("pages_planned", "pages_written", "eeprom_planned", "eeprom_written",
                 "page_size", "pages", "eeprom_size", "info_length")] + \
               [("info", ctypes.c_uint8 * 40)]


class Run(ctypes.Structure):
    _fields_ = [("address", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("size", ctypes.c_size_t)]


class ScanFinding(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("address", "answer", "cause", "echo_like")]


MonitorFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint8)
ScanFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ScanFinding))

Record = ctypes.c_uint8 * 40
_LINE = ctypes.c_void_p
_U8 = ctypes.c_uint8
_U32 = ctypes.c_uint32
_P_U8 = ctypes.POINTER(ctypes.c_uint8)
_P_U32 = ctypes.POINTER(ctypes.c_uint32)

_P_INT = ctypes.POINTER(ctypes.c_int)
_P_I32 = ctypes.POINTER(ctypes.c_int32)

_SIGNATURES = {
    "vtx_version": (ctypes.c_char_p, []),
    "vtx_error_text": (ctypes.c_char_p, [ctypes.c_int]),
    "vtx_error_token": (ctypes.c_char_p, [ctypes.c_int]),
    "vtx_line_open": (_LINE, [ctypes.c_char_p, _P_INT]),
    "vtx_line_open_ex": (_LINE, [ctypes.c_char_p, _P_INT, _P_INT]),
    "vtx_line_close": (None, [_LINE]),
    "vtx_line_cancel": (ctypes.c_int, [_LINE]),
    "vtx_set_exchange_safety": (ctypes.c_int, [_LINE, ctypes.c_int, ctypes.c_int32]),
    "vtx_get_settings": (ctypes.c_int, [_LINE, _P_INT, _P_I32, _P_I32]),
    "vtx_get_info": (ctypes.c_int, [_LINE, _U8, _P_U8]),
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
    "vtx_write_page": (ctypes.c_int, [_LINE, _U32, _P_U8, ctypes.c_size_t]),
    "vtx_write_eeprom": (ctypes.c_int, [_LINE, _U32, _U8]),
    "vtx_program": (
        ctypes.c_int,
        [_LINE, ctypes.c_int, ctypes.c_int, _P_U8, ctypes.c_size_t, _P_U8, ctypes.c_size_t, _U32,
         ctypes.c_int32, ctypes.c_int, ctypes.c_int, ProgressFn, ctypes.c_void_p,
         ctypes.POINTER(ProgramResult)],
    ),
    "vtx_program_runs": (
        ctypes.c_int,
        [_LINE, ctypes.c_int, ctypes.c_int, ctypes.POINTER(Run), ctypes.c_size_t,
         ctypes.POINTER(Run), ctypes.c_size_t, ctypes.c_int32, ctypes.c_int, ctypes.c_int,
         ProgressFn, ctypes.c_void_p, ctypes.POINTER(ProgramResult)],
    ),
    "vtx_hint": (ctypes.c_char_p, [_LINE, ctypes.c_int]),
    "vtx_result_text": (ctypes.c_int, [ctypes.POINTER(ProgramResult), ctypes.c_char_p,
                                       ctypes.c_size_t]),
    "vtx_set_monitor": (ctypes.c_int, [_LINE, MonitorFn, ctypes.c_void_p]),
    "vtx_scan": (ctypes.c_int, [_LINE, ctypes.c_int, ctypes.c_int, ctypes.c_int32, ScanFn,
                                ctypes.c_void_p, _P_INT]),
    "vtx_program_image": (
        ctypes.c_int,
        [_LINE, _P_U8, ctypes.c_size_t, _P_U8, ctypes.c_size_t, _U32, ProgressFn, ctypes.c_void_p],
    ),
    "vtx_to_work": (ctypes.c_int, [_LINE]),
    "vtx_disconnect": (ctypes.c_int, [_LINE]),
    "vtx_detach": (ctypes.c_int, [_LINE]),
    "vtx_device_in_loader": (ctypes.c_int, [_LINE]),
}


def _candidates():
    """Where the library is looked for, in order."""
    explicit = os.environ.get("TELVARO_LIBRARY")
    if explicit:
        yield explicit
        return
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32" and hasattr(os, "add_dll_directory"):
        # Python 3.8 and later do not search PATH for a DLL's own dependencies (comm.dll):
        # the folder beside the package, and the installed library folder, are added.
        for folder in _dll_folders(here):
            os.add_dll_directory(folder)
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


def _dll_folders(here):
    folders = [here]
    try:
        from . import _installed
    except ImportError:
        pass
    else:
        folders.append(os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR)))
    return [folder for folder in folders if os.path.isdir(folder)]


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
