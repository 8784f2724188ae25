"""telvaro: query and program devices of the telvaro packet protocol on a serial line.

A thin layer on the C interface of libtelvaro (<vtx/telvaro_c.h>) through ctypes::

    import telvaro

    with telvaro.Line("/dev/ttyUSB0") as line:
        for found in line.scan(timeout=20):
            print(found.address, found.answer)
        print(line.info(5).hex(), line.info(5).status)
        for chip in line.state(5):
            print(chip.name, chip.attr, chip.ports)
        line.program(flash="firmware.hex", address=5,
                     progress=lambda done, total: print(done, "of", total))

Images are bytes, (address, bytes) runs, or files in Intel HEX, S-record or raw
binary (format="auto" tells them apart as the tool does); a file's text is never
written as its image. Scans follow the tool's rules (an answer counts once it came
again on a quiet line). The package logs on the logger "telvaro"; Line(...,
trace=True) logs every frame on "telvaro.trace".

Programming runs the library's programming engine, the one the telvaro tool uses:
the device must answer alone, no other device may wait in its loader, and a flash
left half written keeps the device in its loader (finish it with resume=True).

Failures raise telvaro.Error: .kind is the library's error number, .token its stable
name ("noReply"), .text its phrase, .cause the failure beneath a job's, .hint what to
try; str() reads as the tool's message; programming failures also carry .in_loader,
.step, .page and .retries. The families (PortError, NoReplyError, BadReplyError,
RefusedError, Stopped, Cancelled, ProgrammingError) follow the library's tokens.
Every exception survives pickle and copy (process pools). Ctrl-C raises
KeyboardInterrupt within about one exchange; Line.close() from another thread stops
the running call (it raises Cancelled), then closes.
"""

import ctypes
import logging
import os
import stat
import threading
from collections import namedtuple
from typing import Callable, Iterable, Iterator, List, Optional, Tuple, Union

from . import _images, _library
from ._images import read_image
from ._ports import Port, ports

__all__ = [
    "Line", "Chip", "InfoRecord", "ProgramInfo", "ProgramResult", "Error", "PortError",
    "NoReplyError", "BadReplyError", "RefusedError", "Stopped", "Cancelled",
    "ProgrammingError", "error_text", "error_token", "read_image", "ports", "Port", "Found",
    "__version__",
]

__version__ = "0.3"

_lib = None
log = logging.getLogger("telvaro")


def _c():
    global _lib
    if _lib is None:
        _lib = _library.load()
    return _lib


def error_text(kind: int) -> str:
    """The library's phrase for an error kind."""
    return _c().vtx_error_text(kind).decode("utf-8", "replace")


def error_token(kind: int) -> str:
    """The library's stable token for an error kind ("noReply")."""
    return _c().vtx_error_token(kind).decode("ascii", "replace")


def library_version() -> str:
    """The version of the loaded libtelvaro."""
    return _c().vtx_version().decode("ascii", "replace")


class Error(Exception):
    """A failed call. kind: the C interface's error number; token, text: its stable name
    and phrase; what: the operation; cause: the token of the exchange's failure beneath
    a job's error ("noReply" beneath "notAcknowledged"), or None (cause_kind: its
    number, or 0); hint: what to try, or "". str(error) reads as the tool's message.
    A programming failure also tells in_loader (the device may wait in its loader),
    step ("entry", "check", "flash", "eeprom", "leave"), page (the flash page that
    failed, or None) and retries."""

    def __init__(self, kind: int, what: str = "", *, in_loader: bool = False,
                 step: Optional[str] = None, page: Optional[int] = None, retries: int = 0,
                 cause: int = 0, hint: str = "", message: Optional[str] = None):
        self.kind = kind
        self.what = what
        self.token = error_token(kind)
        self.text = error_text(kind)
        self.in_loader = in_loader
        self.step = step
        self.page = page
        self.retries = retries
        self.cause_kind = cause
        self.cause = error_token(cause) if cause else None
        self.hint = hint
        if message is None:
            message = f"{what}: {self.text}" if what else self.text
            if cause:
                message += f" ({error_text(cause)})"
            if step is not None:
                where = f"flash page {page}" if step == "flash" and page is not None else step
                message += f" (at {where}{', device left in its loader' if in_loader else ''})"
            if hint:
                message += f" ({hint})"
        super().__init__(message)

    def __reduce__(self):
        details = dict(in_loader=self.in_loader, step=self.step, page=self.page,
                       retries=self.retries, cause=self.cause_kind, hint=self.hint,
                       message=str(self))
        return _rebuild, (type(self), self.kind, self.what, details)


def _rebuild(cls, kind, what, details):
    return cls(kind, what, **details)


class PortError(Error):
    """The serial port did not open, is closed, or does not carry the request."""


class NoReplyError(Error):
    """The device did not answer in time."""


class BadReplyError(Error):
    """The reply was cut short, too long, or its checksum was wrong."""


class RefusedError(Error):
    """The device answered, and refused (a write's status 0, no record)."""


class Stopped(Error):
    """The progress callback stopped the run."""


class Cancelled(Stopped):
    """The call was cancelled: the line was closed from another thread."""


class ProgrammingError(Error):
    """A programming job refused to go on: several devices answered, a device waits in
    its loader, no acknowledgement of programming mode, a changed geometry, ..."""


# Families by the library's tokens (vtx_error_token); the port kinds (1xx) are
# PortError and the job kinds (4xx) ProgrammingError. Other tokens: Error itself.
_FAMILY_OF_TOKEN = {
    "noPort": PortError, "writeFailed": PortError, "dtrFailed": PortError,
    "noReply": NoReplyError,
    "shortReply": BadReplyError, "badChecksum": BadReplyError, "replyTooLong": BadReplyError,
    "collision": BadReplyError, "noEcho": BadReplyError,
    "badState": BadReplyError,
    "refused": RefusedError,
    "stopped": Stopped, "cancelled": Cancelled,
}


def _family(kind):
    if 100 < kind < 200:
        return PortError
    if 400 < kind < 500:
        return ProgrammingError
    return _FAMILY_OF_TOKEN.get(error_token(kind), Error)


def _raise(kind, what, **details):
    if kind != 0:
        raise _family(kind)(kind, what, **details)


def _result_text(outcome):
    """A job's outcome in the library's words (vtx_result_text)."""
    size = 512
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = _c().vtx_result_text(ctypes.byref(outcome), buffer, size)
        if length < size:
            return buffer.value.decode("utf-8", "replace")
        size = length + 1


def _hint(handle, kind):
    return _c().vtx_hint(handle, kind).decode("utf-8", "replace") if kind else ""


_NO_PORT = 201  # the kind of a call on a line that is not open


Chip = namedtuple("Chip", "name attr ports")
Chip.__doc__ = "One chip of a device's state: name, attribute byte, [(value1, value2), ...]."
ProgramInfo = namedtuple("ProgramInfo", "page_size pages eeprom_size")
ProgramInfo.__doc__ = "The device's memory geometry, as it reported it when programming began."
ProgramResult = namedtuple(
    "ProgramResult",
    "geometry step page retries left pages_written eeprom_written info")
ProgramResult.__doc__ = ("The outcome of the last programming job: geometry (ProgramInfo), "
                         "step reached, failing page (or the page a stop kept from being "
                         "written), retries used, where the device was left (\"work\", "
                         "\"loader\", \"unknown\", or \"untouched\": nothing that moves a "
                         "device was sent), pages and EEPROM bytes written, the information "
                         "record.")


Found = namedtuple("Found", "address answer cause hint")
Found.__doc__ = ("An address that answered a scan: answer \"confirmed\" (a device is there), "
                 "\"unconfirmed\" (answered once, not again: a late reply of another device?), "
                 "\"spoiled\" (cause: the token of what its reply came to) or \"twice\" (two "
                 "devices at one address?); hint: what to try, or \"\".")
_ANSWERS = {1: "confirmed", 2: "unconfirmed", 3: "spoiled", 4: "twice"}
_ECHO_HINT = ("a reply announcing 112 bytes is what the line's echo of a request looks like: "
              "if the line hands back what it is sent, give echo=True")


class InfoRecord(bytes):
    """A device's information record: the bytes it sent (at most 40)."""

    @property
    def status(self) -> Optional[int]:
        """The record's status byte (byte 36), or None when the device sent fewer bytes."""
        return self[36] if len(self) > 36 else None


_STEPS = ("entry", "check", "flash", "eeprom", "leave", "done")
_LEFT = ("work", "loader", "unknown", "untouched")
_LEAVE = {"interrupted": 0, "work": 1, "loader": 2}
_ENTRY_DIRECT, _ENTRY_ADDRESS, _ENTRY_DTR, _ENTRY_RESUME = 0, 1, 2, 3
_ERASE_REST, _DRY_RUN = 1, 2

def _runs(runs):
    """A ctypes array of vtx_run for runs [(address, bytes)], and the buffers it points
    into (kept alive with it)."""
    buffers = [_buffer(data) for _, data in runs]
    array = (_library.Run * max(len(runs), 1))()
    for i, ((address, data), buffer) in enumerate(zip(runs, buffers)):
        array[i].address = address
        array[i].data = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
        array[i].size = len(data)
    return array, buffers


def _integer(value, what, low, high):
    """An int from low to high: TypeError for another type (bool included), ValueError
    outside the range."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: an int from {low} to {high}, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what}: {value} is not from {low} to {high}")
    return value


def _address(value, what):
    """A device address: an int from 0 to 253 (254 and 255 belong to the protocol)."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 253:
        raise ValueError(f"{what}: {value!r} is not a device address from 0 to 253")
    return value


def _hops(via, what):
    if isinstance(via, (str, bytes)) or not isinstance(via, Iterable):
        raise TypeError(f"{what}: a sequence of device addresses, not {type(via).__name__}")
    return tuple(_address(hop, what) for hop in via)


def _flag(value, what):
    if not isinstance(value, bool):
        raise TypeError(f"{what}: True or False, not {type(value).__name__}")
    return value


def _port(port):
    if not isinstance(port, (str, bytes, os.PathLike)):
        raise TypeError(f"port: a device path, not {type(port).__name__}")
    encoded = os.fsencode(port)
    if not encoded:
        raise ValueError("port: empty")
    if b"\0" in encoded:
        raise ValueError(f"port: {port!r} holds a NUL byte")
    return encoded


def _buffer(data):
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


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


class _FrameTrace:
    """Groups the line's bytes into frames and logs each as hex on the logger
    "telvaro.trace" at DEBUG, as the tool's --trace prints them: "out 71 03 05 03 7C". A
    request announces the bytes after its length byte at offset 1, a reply at 0; with
    echo, the bytes received after a request, as many as it had, are its echo."""

    _LOG = logging.getLogger("telvaro.trace")

    def __init__(self, label, echo):
        self.label = label
        self.echo = echo
        self.frame = bytearray()
        self.kind = "out"
        self.echo_expected = 0
        self.callback = _library.MonitorFn(self._on_byte)

    def _on_byte(self, _context, sent, value):
        if sent:
            self.echo_expected = 0  # an echo cut short ends with the next request
        kind = "out" if sent else "echo" if self.echo_expected else "in"
        if self.frame and kind != self.kind:
            self.flush()
        self.kind = kind
        self.frame.append(value)
        if kind == "echo":
            self.echo_expected -= 1
            if not self.echo_expected:
                self._print(True)
            return
        at = 1 if sent else 0
        if len(self.frame) > at and len(self.frame) >= at + 1 + self.frame[at]:
            if sent and self.echo:
                self.echo_expected = len(self.frame)
            self._print(True)

    def flush(self):
        if self.frame:
            self._print(False)

    def _print(self, complete):
        self._LOG.debug("%s %-4s %s%s", self.label, self.kind, self.frame.hex(" ").upper(),
                        "" if complete else "  (incomplete)")
        self.frame = bytearray()


class Line:
    """An open serial line (38400 baud, 8N1) to devices of the packet protocol.

    port: a device path ("/dev/ttyUSB0", a pseudo-terminal), or "COM5" on Windows.
    via: the relay path every call goes through, in line order (the first relaying
    device on the line first). query_timeout: reply deadline of the queries in ms.
    recovery_wait: the quiet time in ms wanted after a failed reply before the next
    request (0 to 2000), purge: drop pending input before each request.
    rs485: RS-485 direction control by RTS, as the tool's --rs485 OPTIONS: "driver" (or
    True), "software", with ",rts-low", ",before=MS", ",after=MS" (0 to 100); None: off.
    echo: the line hands back every byte sent; each request's echo is read and checked
    (a spoiled one raises BadReplyError with the token collision; a missing one noEcho).

    trace: log every frame on the line as hex (logger "telvaro.trace", DEBUG level),
    as the tool's --trace prints them.

    One lock per line: calls from several threads take turns. close() may come from
    any thread: it cancels the running call, then closes. Use the line as a context
    manager, or call close().
    """

    def __init__(self, port: Union[str, bytes, os.PathLike], via: Iterable[int] = (),
                 query_timeout: Optional[int] = None, recovery_wait: int = 100,
                 purge: bool = True, rs485=None, echo: bool = False, trace: bool = False):
        self._handle = None
        encoded = _port(port)
        settings = _rs485(rs485)
        _flag(echo, "echo")
        hops = _hops(via, "via")
        if query_timeout is not None:
            _integer(query_timeout, "query_timeout", 0, 60000)
        _integer(recovery_wait, "recovery_wait", 0, 2000)
        _flag(purge, "purge")
        self._lock = threading.Lock()
        # Held while the handle is read for a cancel and while it is closed: a cancel
        # from another thread never reaches a handle that was freed (or reused).
        self._handle_lock = threading.Lock()
        self._closing = False
        self._callers = set()  # threads inside a call of this line (the caller, its worker)
        self.last_result: Optional[ProgramResult] = None
        self._last_hint = ""
        self._monitor = None
        error, system = ctypes.c_int(0), ctypes.c_int(0)
        handle = _c().vtx_line_open_ex(encoded, ctypes.byref(error), ctypes.byref(system))
        if not handle:
            failure = _family(error.value)(error.value, os.fsdecode(port))
            failure.errno = system.value or None
            raise failure
        self._handle = handle
        self.port = os.fsdecode(port)
        self.via = hops
        if query_timeout is not None:
            _c().vtx_set_query_timeout(handle, query_timeout)
        _c().vtx_set_exchange_safety(handle, int(purge), recovery_wait)
        if settings is not None:
            kind = _c().vtx_set_rs485(handle, *settings)
            if kind != 0:
                self.close()  # the port is free again when the refusal is raised
                _raise(kind, f"{port}: rs485")
        _c().vtx_set_local_echo(handle, 1 if echo else 0)
        if _flag(trace, "trace"):
            self._monitor = _FrameTrace(self.port, echo)
            _c().vtx_set_monitor(handle, self._monitor.callback, None)
        log.debug("opened %s", self.port)

    def __repr__(self):
        state = "open" if self.is_open else "closed"
        via = f" via={self.via}" if self.via else ""
        return f"<telvaro.Line {self.port!r} {state}{via}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()

    @property
    def is_open(self) -> bool:
        return bool(getattr(self, "_handle", None)) and not self._closing

    @property
    def via(self) -> Tuple[int, ...]:
        return self._via

    @via.setter
    def via(self, hops: Iterable[int]):
        self._via = _hops(hops, "via")

    def close(self) -> None:
        """Closes the port. A call running on another thread is cancelled first (it
        raises Cancelled) and the port closes when it returned. A device that a job left
        in its loader stays there."""
        if not getattr(self, "_handle", None) or _lib is None:
            return
        self._closing = True
        if threading.get_ident() in self._callers:
            self._cancel()  # closed when the running call returns
            return
        while not self._lock.acquire(timeout=0.05):
            self._cancel()
        try:
            self._close_now()
        finally:
            self._lock.release()

    def _cancel(self):
        with self._handle_lock:
            if self._handle and _lib is not None:
                _lib.vtx_line_cancel(self._handle)

    def _close_now(self):
        with self._handle_lock:
            handle, self._handle = self._handle, None
            if handle:
                _lib.vtx_line_close(handle)
                if self._monitor:
                    self._monitor.flush()

    def detach(self) -> None:
        """Forgets a programming connection without a word to the device: a device in
        its loader stays there on purpose (finish it later with resume=True)."""
        self._call("detach", lambda lib, handle: lib.vtx_detach(handle))

    @property
    def device_in_loader(self) -> bool:
        """Whether the device may still be in programming mode (after a failed run)."""
        with self._handle_lock:
            handle = self._handle
            return bool(handle and _c().vtx_device_in_loader(handle))

    # Every call on the device goes through _call: one caller at a time, the relay path
    # set, and on the main thread a worker runs the C call so that Ctrl-C is noticed.
    def _call(self, what, body, via=None):
        if not self.is_open:
            raise PortError(_NO_PORT, f"{what}: the line is closed")
        hops = self.via if via is None else via
        with self._lock:
            if not self.is_open:
                raise PortError(_NO_PORT, f"{what}: the line is closed")
            handle = self._handle
            lib = _c()
            self._callers.add(threading.get_ident())
            try:
                lib.vtx_relay_clear(handle)
                for hop in reversed(hops):  # the hop added last is the first on the line
                    _raise(lib.vtx_relay_through(handle, hop), f"relay {hop}")
                result = self._blocking(lambda: body(lib, handle))
                if isinstance(result, int) and result != 0:
                    self._last_hint = _hint(handle, result)
                return result
            finally:
                self._callers.discard(threading.get_ident())
                if self._monitor:
                    self._monitor.flush()
                if self._closing:
                    self._close_now()

    def _blocking(self, run):
        if threading.current_thread() is not threading.main_thread():
            return run()
        box = {}
        done = threading.Event()

        def work():
            try:
                box["result"] = run()
            except BaseException as error:  # handed back below
                box["error"] = error
            finally:
                done.set()

        worker = threading.Thread(target=work, name="telvaro call", daemon=True)
        worker.start()
        self._callers.add(worker.ident)
        try:
            while not done.wait(0.05):
                pass
        except BaseException:  # KeyboardInterrupt, or another signal handler's exception
            self._stop(done)
            raise
        finally:
            self._callers.discard(worker.ident)
        if "error" in box:
            raise box["error"]
        return box["result"]

    def _stop(self, done):
        """Cancels the running call and waits until it returned: the device is left by
        the job's policy before the interrupt goes on."""
        while not done.is_set():
            self._cancel()
            try:
                done.wait(0.05)
            except BaseException:  # a second Ctrl-C: the call still has to end first
                pass

    def info(self, address: int) -> InfoRecord:
        """The device's information record: the bytes it sent (at most 40); its status
        byte as .status."""
        address = _address(address, "info")
        record = _library.Record()
        length = ctypes.c_uint32(0)
        kind = self._call("info", lambda lib, handle: lib.vtx_get_info_length(
            handle, address, record, ctypes.byref(length)))
        self._fail(kind, f"info {address}")
        return InfoRecord(bytes(record)[:length.value])

    def state(self, address: int) -> List[Chip]:
        """The device's chips with their port entries: a list of Chip."""
        address = _address(address, "state")
        count = ctypes.c_uint32(0)
        capacity = 16
        while True:
            chips = (_library.Chip * capacity)()
            kind = self._call("state", lambda lib, handle: lib.vtx_get_state(
                handle, address, chips, capacity, ctypes.byref(count)))
            if kind == 306 and count.value > capacity:  # more chips than room: again
                capacity = count.value
                continue
            self._fail(kind, f"state {address}")
            return [Chip(c.name.decode("latin-1"), c.attr,
                         [(c.ports[p][0], c.ports[p][1]) for p in range(c.port_count)])
                    for c in chips[:count.value]]

    def scan(self, first: int = 0, last: int = 253, timeout: Optional[int] = None,
             via: Optional[Iterable[int]] = None) -> Iterator[Found]:
        """Asks every address from first to last for its information record, through via
        (None: the line's relay path), and yields a Found for each address that
        answered, as soon as it is known; a device is where answer is "confirmed". The
        rules are the telvaro tool's scan: an answer counts once it came again after
        the line was quiet, so a late reply of another device is not taken for one.
        timeout: reply deadline per address in ms (None: the line's query_timeout); a
        silent address costs one deadline (a scan spends no recovery wait)."""
        first, last = _address(first, "scan first"), _address(last, "scan last")
        if first > last:
            raise ValueError(f"scan: first {first} is above last {last}")
        if timeout is not None:
            _integer(timeout, "timeout", 1, 60000)
        hops = self.via if via is None else _hops(via, "via")
        log.info("scan %d..%d on %s", first, last, self.port)
        for address in range(first, last + 1):
            found = []

            def told(_context, finding):
                found.append((finding[0].answer, finding[0].cause, finding[0].echo_like))
                return 0

            callback = _library.ScanFn(told)
            kind = self._call("scan", lambda lib, handle: lib.vtx_scan(
                handle, address, address, timeout or 0, callback, None, None), via=hops)
            self._fail(kind, f"scan at {address}")
            for answer, cause, echo_like in found:
                finding = Found(address, _ANSWERS[answer], error_token(cause) if cause else None,
                                _ECHO_HINT if echo_like else "")
                if finding.answer == "confirmed":
                    log.info("device %d answered", address)
                else:
                    log.warning("address %d: %s%s%s", address, finding.answer,
                                f" ({error_text(cause)})" if cause else "",
                                f" ({finding.hint})" if finding.hint else "")
                yield finding

    def set_address(self, old: int, new: int) -> None:
        """Gives the device at address old the address new (tries for up to 10 s). When
        its acknowledgement was lost but it answers at new, the error's token is
        "movedAckLost"."""
        old, new = _address(old, "set_address old"), _address(new, "set_address new")
        kind = self._call("set_address",
                          lambda lib, handle: lib.vtx_set_address(handle, old, new))
        self._fail(kind, f"set-address {old} {new}")

    def program(self, flash=None, eeprom=None, address: Optional[int] = None,
                via: Optional[Iterable[int]] = None,
                progress: Optional[Callable[[int, int], object]] = None, retries: int = 3,
                dtr: bool = False, resume: bool = False, leave: str = "interrupted",
                erase_rest: bool = False, dry_run: bool = False,
                eeprom_start: int = 0, format: str = "auto",
                eeprom_format: Optional[str] = None) -> ProgramInfo:
        """Programs a device: one job of the library's programming engine.

        flash, eeprom: each an image as bytes (from address 0), a list of (address,
        bytes) runs, or the path of an image file read as format: "auto" (Intel HEX,
        S-record or raw binary, told by its first characters, as the telvaro tool
        tells them), "hex", "srec" or "bin"; eeprom_format: the EEPROM file's, when it
        differs. A file's text is never written as its image: a file that reads as
        text but holds no records, HEX or S-record text read as "bin", and bytes that
        are such text are refused (ValueError). Only the flash pages an image touches
        are written (a page partly given is filled with 0xFF), unless erase_rest. The
        EEPROM image is placed eeprom_start bytes further on.
        address: the device's address, reached through via (line order; None: the
        line's own relay path). Without address, the device on the line itself, by
        command, by a DTR pulse (dtr=True), or already waiting in its loader
        (resume=True). progress(done, total) is told bytes written of bytes planned; a
        true result stops the job (Stopped), an exception it raises stops the job and is
        raised again. leave: "interrupted" (back to work, except with the flash half
        written: then in its loader), "work" or "loader". Returns the ProgramInfo;
        last_result holds the whole ProgramResult. Every argument is checked before the
        line is used: TypeError for a wrong type, ValueError for a wrong value.
        """
        _integer(eeprom_start, "eeprom_start", 0, _images.LARGEST_EEPROM)
        flash_runs = [] if flash is None else _images.read_image(flash, format, "flash")
        eeprom_runs = [] if eeprom is None else [
            (address_ + eeprom_start, data) for address_, data in _images.read_image(
                eeprom, format if eeprom_format is None else eeprom_format, "eeprom",
                _images.LARGEST_EEPROM - eeprom_start)]
        _integer(retries, "retries", 0, 1000)
        if progress is not None and not callable(progress):
            raise TypeError(f"progress: a callable or None, not {type(progress).__name__}")
        for value, what in ((dtr, "dtr"), (resume, "resume"), (erase_rest, "erase_rest"),
                            (dry_run, "dry_run")):
            _flag(value, what)
        if leave not in _LEAVE:
            raise ValueError(f"leave: {leave!r} is not one of {', '.join(_LEAVE)}")
        hops = self.via if via is None else _hops(via, "via")
        if address is not None:
            address = _address(address, "program address")
        if not flash_runs and not eeprom_runs and not resume and not dry_run:
            raise ValueError("program: no flash or EEPROM image: nothing to write")
        entry = self._entry(address, hops, dtr, resume)
        flags = (_ERASE_REST if erase_rest else 0) | (_DRY_RUN if dry_run else 0)
        return self._program(entry, address, hops, flash_runs, eeprom_runs, retries,
                             _LEAVE[leave], flags, progress)

    def write_eeprom(self, address: Optional[int], data, offset: int = 0,
                     via: Optional[Iterable[int]] = None, retries: int = 3) -> ProgramInfo:
        """Writes data (bytes) at EEPROM address offset of the device at address (None:
        the device on the line itself): per-device data such as a serial number. A job
        of the engine as program() is, with its checks; the flash is left alone."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"write_eeprom: bytes, not {type(data).__name__}")
        return self.program(eeprom=[(0, bytes(data))], address=address, via=via,
                            retries=retries, eeprom_start=offset)

    def _fail(self, kind, what, **details):
        """Raises the failure of kind, with the hint the line gave for it."""
        if kind != 0:
            log.debug("%s: %s", what, error_token(kind))
            raise _family(kind)(kind, what, hint=self._last_hint, **details)

    @staticmethod
    def _entry(address, hops, dtr, resume):
        if resume and (dtr or address is not None):
            raise ValueError("program: resume takes the device waiting in its loader: "
                             "no address, no dtr")
        if resume:
            return _ENTRY_RESUME
        if address is not None:
            if dtr:
                raise ValueError("program: a DTR pulse reaches the device on the line itself: "
                                 "no address")
            return _ENTRY_ADDRESS
        if hops:
            raise ValueError("program: a device behind relays needs its address")
        return _ENTRY_DTR if dtr else _ENTRY_DIRECT

    def _program(self, entry, address, hops, flash_runs, eeprom_runs, retries, leave, flags,
                 progress):
        raised = []

        def report(_context, done, total):
            try:
                return 1 if progress(done, total) else 0
            except BaseException as error:  # handed back to the caller below
                raised.append(error)
                return 1

        callback = _library.ProgressFn(report) if progress else _library.ProgressFn()
        outcome = _library.ProgramResult()
        flash, _flash_buffers = _runs(flash_runs)
        eeprom, _eeprom_buffers = _runs(eeprom_runs)
        ran = []

        def run(lib, handle):
            kind = lib.vtx_program_runs(
                handle, entry, address if address is not None else 0, flash, len(flash_runs),
                eeprom, len(eeprom_runs), retries, leave, flags, callback, None,
                ctypes.byref(outcome))
            ran.append(True)
            return kind

        try:
            kind = self._call("program", run, via=hops)
        finally:
            # Kept also when KeyboardInterrupt ends the call: the job ran and left the
            # device by its policy.
            geometry = ProgramInfo(outcome.page_size, outcome.pages, outcome.eeprom_size)
            if ran:
                self.last_result = ProgramResult(
                    geometry, _STEPS[outcome.step], outcome.page if outcome.page >= 0 else None,
                    outcome.retries, _LEFT[outcome.left], outcome.pages_written,
                    outcome.eeprom_written, InfoRecord(bytes(outcome.info)[:outcome.info_length]))
        target = "program" if address is None else f"program device {address}"
        text = _result_text(outcome)
        log.info("%s: %s", target, text)
        if raised:
            raise raised[0]
        if kind != 0:
            hint = self._last_hint if self._last_hint not in text else ""
            raise _family(kind)(
                kind, "program", in_loader=outcome.left in (1, 2), step=_STEPS[outcome.step],
                page=outcome.page if outcome.page >= 0 else None, retries=outcome.retries,
                cause=getattr(outcome, "cause", 0), hint=hint,
                message=f"{target}: {text}" + (f" ({hint})" if hint else ""))
        return geometry
