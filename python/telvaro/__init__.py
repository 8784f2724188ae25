"""telvaro: query and program devices of the telvaro packet protocol on a serial line.

A thin layer on the C interface of libtelvaro (<vtx/telvaro_c.h>) through ctypes::

    import telvaro

    with telvaro.Line("/dev/ttyUSB0") as line:
        print(line.info(5).hex())
        for chip in line.state(5):
            print(chip.name, chip.attr, chip.ports)
        line.program(flash="firmware.bin", address=5,
                     progress=lambda done, total: print(done, "of", total))

Failures raise telvaro.Error (its .kind is the library's error number, .text its
phrase), as one of PortError, NoReplyError, BadReplyError, RefusedError, Stopped, or
Error itself for the rest (an image too large, a bad argument).
"""

import ctypes
import os
import stat
from collections import namedtuple

from . import _library

__all__ = [
    "Line", "Chip", "ProgramInfo", "Error", "PortError", "NoReplyError", "BadReplyError",
    "RefusedError", "Stopped", "error_text",
]

_lib = None


def _c():
    global _lib
    if _lib is None:
        _lib = _library.load()
    return _lib


def error_text(kind):
    """The library's phrase for an error kind."""
    return _c().vtx_error_text(kind).decode("utf-8", "replace")


class Error(Exception):
    """A failed call; kind is the C interface's error number."""

    def __init__(self, kind, what=""):
        self.kind = kind
        self.text = error_text(kind)
        super().__init__(f"{what}: {self.text}" if what else self.text)


class PortError(Error):
    """The serial port did not open or does not carry the request."""


class NoReplyError(Error):
    """The device did not answer in time."""


class BadReplyError(Error):
    """The reply was cut short, too long, or its checksum was wrong."""


class RefusedError(Error):
    """The device answered, and refused (a write's status 0, no record)."""


class Stopped(Error):
    """The progress callback stopped the run."""


# Error kinds of <vtx/telvaro_c.h> by family.
_FAMILIES = {101: PortError, 102: PortError, 103: PortError, 104: PortError, 105: PortError,
             106: PortError, 107: PortError, 201: PortError, 203: PortError,
             211: BadReplyError, 212: BadReplyError,
             204: NoReplyError,
             205: BadReplyError, 206: BadReplyError, 207: BadReplyError, 305: BadReplyError,
             208: RefusedError,
             210: Stopped, 302: Stopped}


def _raise(kind, what):
    if kind != 0:
        raise _FAMILIES.get(kind, Error)(kind, what)


Chip = namedtuple("Chip", "name attr ports")
Chip.__doc__ = "One chip of a device's state: name, attribute byte, [(value1, value2), ...]."
ProgramInfo = namedtuple("ProgramInfo", "page_size pages eeprom_size")
ProgramInfo.__doc__ = "The device's memory geometry, as it reported it when programming began."


# The largest memory the protocol can describe: 65535 pages of 65535 bytes.
_LARGEST_IMAGE = 65535 * 65535


def _image(value, what):
    """The bytes of an image given as bytes or as the path of a regular file. Anything
    else (a FIFO would block, /dev/zero never ends) and an empty image are refused
    before the device is touched."""
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    elif isinstance(value, (str, os.PathLike)):
        info = os.stat(value)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{what}: {os.fsdecode(value)}: not a regular file")
        if info.st_size > _LARGEST_IMAGE:
            raise ValueError(f"{what}: {os.fsdecode(value)}: larger than any device's memory")
        with open(value, "rb") as f:
            data = f.read(_LARGEST_IMAGE + 1)
    else:
        raise TypeError(f"{what}: bytes or the path of a binary image, not {type(value).__name__}")
    if not data:
        raise ValueError(f"{what}: the image is empty: nothing to write")
    return data


def _address(value, what):
    """A device address: an int from 0 to 253 (254 and 255 belong to the protocol)."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 253:
        raise ValueError(f"{what}: {value!r} is not a device address from 0 to 253")
    return value


def _buffer(data):
    array = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    return array


def _rs485(value):
    """(mode, rts_on_send, before, after) for vtx_set_rs485, or None for off."""
    if value is None or value is False:
        return None
    if value is True:
        value = "driver"
    if not isinstance(value, str):
        raise ValueError("telvaro: rs485 takes a string of options, True or None")
    mode, rts_on_send, delays = 1, 1, {"before": 0, "after": 0}
    for word in value.split(","):
        name, _, number = word.partition("=")
        if word in ("driver", "software", "off"):
            mode = {"off": 0, "driver": 1, "software": 2}[word]
        elif word in ("rts-high", "rts-low"):
            rts_on_send = 1 if word == "rts-high" else 0
        elif name in delays and number.isdigit() and len(number) <= 3 and int(number) <= 100:
            delays[name] = int(number)
        else:
            raise ValueError(f"telvaro: rs485: {word!r} is not driver, software, off, "
                             "rts-high, rts-low, before=MS or after=MS (MS 0 to 100)")
    return mode, rts_on_send, delays["before"], delays["after"]


class Line:
    """An open serial line (38400 baud, 8N1) to devices of the packet protocol.

    port: a device path ("/dev/ttyUSB0", a pseudo-terminal), or "COM5" on Windows.
    via: the relay path that queries go through, in line order (the first relaying
    device on the line first). query_timeout: reply deadline of the queries in ms.
    rs485: RS-485 direction control by RTS, as the tool's --rs485 OPTIONS: "driver" (or
    True), "software", with ",rts-low", ",before=MS", ",after=MS" (0 to 100); None: off.
    echo: the line hands back every byte sent; each request's echo is read and checked
    (a spoiled one raises BadReplyError with kind 211, collision; a missing one 212).
    One line serves one thread at a time. Use it as a context manager, or call close().
    """

    def __init__(self, port, via=(), query_timeout=None, rs485=None, echo=False):
        settings = _rs485(rs485)
        error = ctypes.c_int(0)
        handle = _c().vtx_line_open(os.fsencode(port), ctypes.byref(error))
        if not handle:
            raise _FAMILIES.get(error.value, Error)(error.value, str(port))
        self._handle = handle
        self.port = str(port)
        self.via = tuple(_address(hop, "via") for hop in via)
        if query_timeout is not None:
            _c().vtx_set_query_timeout(handle, int(query_timeout))
        if settings is not None:
            kind = _c().vtx_set_rs485(handle, *settings)
            if kind != 0:
                self.close()  # the port is free again when the refusal is raised
                _raise(kind, f"{port}: rs485")
        _c().vtx_set_local_echo(handle, 1 if echo else 0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()

    def close(self):
        """Ends a programming connection still open (command 11) and closes the port."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle and _lib is not None:
            _lib.vtx_line_close(handle)

    def _line(self, via=None):
        if not self._handle:
            raise ValueError("telvaro: the line is closed")
        hops = self.via if via is None else tuple(_address(hop, "via") for hop in via)
        _c().vtx_relay_clear(self._handle)
        # The hop added last is the first device on the line.
        for hop in reversed(hops):
            _raise(_c().vtx_relay_through(self._handle, hop), f"relay {hop}")
        return self._handle

    def info(self, address):
        """The device's information record: the bytes it sent (at most 40)."""
        record = _library.Record()
        length = ctypes.c_uint32(0)
        address = _address(address, "info")
        _raise(_c().vtx_get_info_length(self._line(), address, record, ctypes.byref(length)),
               f"info {address}")
        return bytes(record)[:length.value]

    def state(self, address):
        """The device's chips with their port entries: a list of Chip."""
        address = _address(address, "state")
        count = ctypes.c_uint32(0)
        capacity = 16
        while True:
            chips = (_library.Chip * capacity)()
            kind = _c().vtx_get_state(self._line(), address, chips, capacity, ctypes.byref(count))
            if kind == 306 and count.value > capacity:  # more chips than room: again
                capacity = count.value
                continue
            _raise(kind, f"state {address}")
            return [Chip(c.name.decode("latin-1"), c.attr,
                         [(c.ports[p][0], c.ports[p][1]) for p in range(c.port_count)])
                    for c in chips[:count.value]]

    def set_address(self, old, new):
        """Gives the device at address old the address new (tries for up to 10 s)."""
        old, new = _address(old, "set_address old"), _address(new, "set_address new")
        _raise(_c().vtx_set_address(self._line(), old, new), f"set-address {old} {new}")

    def program(self, flash=None, eeprom=None, address=None, via=(), progress=None,
                retries=3, dtr=False):
        """Programs a device and brings it back to work mode.

        flash, eeprom: bytes, or the path of a binary image (from address 0; the last
        flash page is filled with 0xFF). address: the device's address, reached through
        via (line order); None programs the device on the line itself, by command, or
        by a DTR pulse when dtr is true. progress(done, total) is called after each page
        and EEPROM byte; a true result stops the run (Stopped), and an exception it
        raises stops the run and is raised again. Returns the ProgramInfo. After a
        failure the device may still be in programming mode; closing the line tells it
        to go back to work mode. An address outside 0-253, an empty image, or a path that
        is not a regular file raises ValueError before anything is sent.
        """
        flash_data = _image(flash, "flash")
        eeprom_data = _image(eeprom, "eeprom")
        if not flash_data and not eeprom_data:
            raise ValueError("program: no flash or EEPROM image: nothing to write")
        if address is not None:
            address = _address(address, "program address")
        lib = _c()
        handle = self._line(via)
        if address is None:
            kind = lib.vtx_connect_dtr(handle, None) if dtr else lib.vtx_connect_direct(handle, None)
        else:
            kind = lib.vtx_connect_address(handle, address, None)
        _raise(kind, "connect")
        sizes = [ctypes.c_uint32(0) for _ in range(3)]
        _raise(lib.vtx_program_info(handle, *(ctypes.byref(s) for s in sizes)), "program info")
        geometry = ProgramInfo(*(s.value for s in sizes))

        raised = []

        def report(_context, done, total):
            try:
                return 1 if progress(done, total) else 0
            except BaseException as error:  # handed back to the caller below
                raised.append(error)
                return 1

        callback = _library.ProgressFn(report) if progress else _library.ProgressFn()
        kind = lib.vtx_program_image(handle, _buffer(flash_data), len(flash_data),
                                     _buffer(eeprom_data), len(eeprom_data), retries,
                                     callback, None)
        if raised:
            raise raised[0]
        _raise(kind, "program")
        for _ in range(3):
            kind = lib.vtx_to_work(handle)
            if kind == 0:
                break
        _raise(kind, "back to work mode")
        return geometry

    @property
    def device_in_loader(self):
        """Whether the device may still be in programming mode (after a failed run)."""
        return bool(self._handle and _c().vtx_device_in_loader(self._handle))
