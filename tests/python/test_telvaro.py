"""The telvaro package against devsim on pseudo-terminals."""

import os
import pickle
import shutil
import subprocess
import sys
import termios

import pytest

import telvaro

INFO = bytes(range(101, 141))


def test_info_and_state_are_what_the_device_plays(devsim):
    sim = devsim("--address", 7, "--info", INFO.hex(), "--chip", "ALPHA:3:1/2,3/4",
                 "--chip", "BETA:0:255/0", "--chip", "GAMMA:17:")
    with telvaro.Line(sim.port) as line:
        assert line.info(7) == INFO
        assert line.state(7) == [
            telvaro.Chip("ALPHA", 3, [(1, 2), (3, 4)]),
            telvaro.Chip("BETA", 0, [(255, 0)]),
            telvaro.Chip("GAMMA", 17, []),
        ]


def test_a_short_record_gives_only_the_bytes_sent(devsim):
    sim = devsim("--address", 7, "--info", "414243")
    with telvaro.Line(sim.port) as line:
        assert line.info(7) == b"ABC"


def test_relay_path_in_line_order_reaches_a_device_behind_hops(devsim):
    sim = devsim("--address", 5, "--hops", "12,9", "--info", "42")
    with telvaro.Line(sim.port, query_timeout=150) as line:
        with pytest.raises(telvaro.NoReplyError):
            line.info(5)
        line.via = (12, 9)
        assert line.info(5) == b"\x42"


# devsim plays one device, behind the whole path: a request relayed along part of the
# path, or along it turned round, reaches no device.
@pytest.mark.parametrize("hops", [(12, 9), (12, 9, 7)])
def test_program_info_and_state_through_two_and_three_relays(devsim, hops):
    sim = devsim("--address", 4, "--hops", ",".join(map(str, hops)), "--info", INFO.hex(),
                 "--chip", "ALPHA:3:1/2", "--page-size", 32, "--pages", 4)
    flash = bytes(range(70))
    with telvaro.Line(sim.port, query_timeout=150) as line:
        line.program(flash=flash, address=4, via=hops)
        assert line.last_result.left == "work" and line.last_result.info == INFO
        line.via = hops
        assert line.info(4) == INFO
        assert line.state(4) == [telvaro.Chip("ALPHA", 3, [(1, 2)])]
        for wrong in (hops[:1], hops[-1:], hops[::-1], hops[1:], ()):
            line.via = wrong
            with pytest.raises(telvaro.NoReplyError):
                line.info(4)
    assert sim.flash()[:70] == flash


def test_set_address_moves_the_device(devsim):
    sim = devsim("--address", 5, "--info", "55")
    with telvaro.Line(sim.port, query_timeout=150) as line:
        line.set_address(5, 9)
        assert line.info(9) == b"\x55"
        with pytest.raises(telvaro.NoReplyError) as raised:
            line.info(5)
        assert raised.value.kind == 204
        assert raised.value.text == "no reply"


@pytest.mark.parametrize("fault, family, kind", [
    ("silent:3", telvaro.NoReplyError, 204),
    ("cut:3", telvaro.BadReplyError, 205),
    ("checksum:3", telvaro.BadReplyError, 206),
    ("oversized:3", telvaro.BadReplyError, 207),
])
def test_a_faulty_reply_raises_its_family_with_the_kind(devsim, fault, family, kind):
    sim = devsim("--address", 5, "--fault", fault)
    with telvaro.Line(sim.port, query_timeout=150) as line:
        with pytest.raises(family) as raised:
            line.info(5)
    assert raised.value.kind == kind
    assert isinstance(raised.value, telvaro.Error)


# The kinds whose family no other test raises through a real call.
@pytest.mark.parametrize("options, stop_output, call, family, token", [
    ({}, False, lambda line: telvaro.Line(line.port), telvaro.PortError, "portBusy"),
    ({}, False, lambda line: line.program(flash=bytes(32), dtr=True), telvaro.PortError,
     "dtrFailed"),
    ({}, True, lambda line: line.info(5), telvaro.PortError, "writeFailed"),
    (dict(echo=True), False, lambda line: line.info(77), telvaro.BadReplyError, "noEcho"),
    (dict(via=(9,) * 130), False, lambda line: line.info(5), telvaro.Error, "requestTooLong"),
])
def test_each_kind_raises_its_family(devsim, options, stop_output, call, family, token):
    sim = devsim("--address", 5)
    # A handle of the test's own on the line's terminal, to stop its output (tcflow).
    slave = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
    try:
        with telvaro.Line(sim.port, query_timeout=150, **options) as line:
            if stop_output:
                termios.tcflow(slave, termios.TCOOFF)
            with pytest.raises(telvaro.Error) as raised:
                call(line)
    finally:
        termios.tcflow(slave, termios.TCOON)
        os.close(slave)
    assert type(raised.value) is family
    assert raised.value.token == token
    assert raised.value.text == telvaro.error_text(raised.value.kind)


@pytest.mark.parametrize("port, kind", [("/nonexistent/tty-for-python", 101), ("/dev/null", 104)])
def test_a_port_that_does_not_open_raises_port_error(port, kind):
    with pytest.raises(telvaro.PortError) as raised:
        telvaro.Line(port)
    assert raised.value.kind == kind
    assert port in str(raised.value)


@pytest.mark.parametrize("as_path", [False, True])
def test_program_writes_flash_and_eeprom_and_reports_progress(devsim, tmp_path, as_path):
    sim = devsim("--address", 7, "--page-size", 64, "--pages", 8, "--eeprom-size", 16)
    flash = bytes((i * 7 + 3) & 0xFF for i in range(150))  # three pages, the last partial
    eeprom = bytes([9, 8, 7])
    if as_path:
        (tmp_path / "flash.img").write_bytes(flash)
        (tmp_path / "eeprom.img").write_bytes(eeprom)
        images = dict(flash=tmp_path / "flash.img", eeprom=str(tmp_path / "eeprom.img"))
    else:
        images = dict(flash=flash, eeprom=bytearray(eeprom))
    calls = []
    with telvaro.Line(sim.port) as line:
        geometry = line.program(address=7, progress=lambda d, t: calls.append((d, t)), **images)
        assert not line.device_in_loader
        assert line.info(7)  # back in work mode, answering at its address
    assert geometry == telvaro.ProgramInfo(64, 8, 16)
    # Bytes written of bytes planned: three whole pages, then three EEPROM bytes.
    assert calls == [(n, 195) for n in (0, 64, 128, 192, 193, 194, 195)]
    written = sim.flash()
    assert written[:150] == flash and written[150:192] == b"\xff" * 42
    assert sim.eeprom()[:3] == eeprom


def test_program_through_a_relay_and_direct_by_command(devsim):
    behind = devsim("--address", 4, "--hops", 9, "--page-size", 32, "--pages", 4)
    with telvaro.Line(behind.port) as line:
        line.program(flash=b"\x11" * 40, address=4, via=(9,))
    assert behind.flash()[:40] == b"\x11" * 40

    direct = devsim("--address", 4, "--page-size", 32, "--pages", 4)
    with telvaro.Line(direct.port) as line:
        line.program(flash=b"\x22" * 32)
    assert direct.flash()[:32] == b"\x22" * 32


def test_progress_stops_the_run_by_result_or_by_exception(devsim):
    sim = devsim("--address", 7, "--page-size", 32, "--pages", 8)
    with telvaro.Line(sim.port) as line:
        with pytest.raises(telvaro.Stopped) as raised:
            line.program(flash=bytes(32 * 4), address=7, progress=lambda d, t: d >= 64)
        assert line.device_in_loader
        assert raised.value.in_loader and raised.value.step == "flash"

        class Cancelled(Exception):
            pass

        def cancel(done, total):
            raise Cancelled()

        # The half-written device waits in its loader: only a resume job reaches it.
        with pytest.raises(telvaro.ProgrammingError) as raised:
            line.program(flash=bytes(32 * 4), address=7)
        assert raised.value.token == "loaderOccupied"
        with pytest.raises(Cancelled):
            line.program(flash=bytes(32 * 4), resume=True, progress=cancel)


def test_close_from_the_progress_callback_of_a_job_on_another_thread(devsim):
    """The callback runs on the thread that holds the line's lock: close() must not wait
    for it, but cancel the job and close when it returned."""
    import threading
    sim = devsim("--address", 7, "--page-size", 32, "--pages", 8)
    line = telvaro.Line(sim.port)
    outcome = {}

    def progress(done, total):
        if done > 0:
            line.close()

    def run():
        try:
            line.program(flash=bytes(32 * 4), address=7, progress=progress)
        except telvaro.Error as error:
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(20)
    assert not worker.is_alive(), "close() from the callback waits on its own thread"
    assert isinstance(outcome.get("error"), telvaro.Cancelled), outcome
    assert not line.is_open


def test_a_page_refused_every_time_raises_refused_error(devsim):
    sim = devsim("--address", 7, "--page-size", 32, "--pages", 8, "--refuse-page", "1:always")
    with telvaro.Line(sim.port) as line:
        with pytest.raises(telvaro.RefusedError) as raised:
            line.program(flash=bytes(64), address=7, retries=1)
        assert raised.value.kind == 208
        assert line.device_in_loader
    # Said as the tool says it, and kept through pickle.
    assert str(raised.value) == (
        "program device 7: flash page 1: refused by the device (after 1 retry; 1 of 2 flash "
        "pages written); the device waits in its loader with its flash half written: finish "
        "it with a resume job")
    assert str(pickle.loads(pickle.dumps(raised.value))) == str(raised.value)


def test_an_image_larger_than_the_device_is_refused_before_any_write(devsim):
    sim = devsim("--address", 7, "--page-size", 32, "--pages", 2, "--eeprom-size", 4)
    with telvaro.Line(sim.port) as line:
        for images in (dict(flash=bytes(65)), dict(eeprom=bytes(5))):
            with pytest.raises(telvaro.Error) as raised:
                line.program(address=7, **images)
            assert raised.value.kind == 304
            assert type(raised.value) is telvaro.Error
        with pytest.raises(TypeError):
            line.program(flash=12)
    assert sim.flash() == b"\xff" * 64


def test_hostile_addresses_and_images_are_refused_before_the_line_is_used(devsim, tmp_path):
    sim = devsim("--address", 5, "--page-size", 32, "--pages", 2, "--eeprom-size", 4)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "empty.bin").write_bytes(b"")
    with telvaro.Line(sim.port) as line:
        for call in (lambda: line.info(255), lambda: line.info(-1), lambda: line.info(300),
                     lambda: line.info(True), lambda: line.state(254),
                     lambda: line.set_address(5, 255),
                     lambda: line.program(flash=bytes(32), address=5, via=(256,)),
                     lambda: line.program(flash=bytes(32), address=-1)):
            with pytest.raises(ValueError):
                call()
        # A FIFO would block the open, /dev/zero never ends, an empty image writes nothing.
        for images in (dict(flash=fifo), dict(flash="/dev/zero"),
                       dict(eeprom=tmp_path / "empty.bin"), dict(flash=b""), dict()):
            with pytest.raises(ValueError):
                line.program(address=5, **images)
    assert sim.flash() == b"\xff" * 64
    assert "rx " not in sim.log.read_text(), "a request reached the line"


def _load_in_child(env):
    code = "import telvaro; telvaro.error_text(0); print(telvaro._lib._name)"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_the_library_is_found_beside_the_package_or_through_the_variable(tmp_path):
    library = os.environ["TELVARO_LIBRARY"]
    package = os.path.dirname(telvaro.__file__)
    copy = tmp_path / "site" / "telvaro"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library, copy / "libtelvaro.so.1")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"))
    env.pop("TELVARO_LIBRARY")
    env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.realpath(library))  # for libcomm
    child = _load_in_child(env)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == str(copy / "libtelvaro.so.1")

    env["TELVARO_LIBRARY"] = str(tmp_path / "missing.so")
    child = _load_in_child(env)
    assert child.returncode != 0
    assert "missing.so" in child.stderr


def test_echo_reads_back_each_request_and_a_garbled_echo_is_a_collision(devsim):
    sim = devsim("--address", 5, "--info", "55", "--collide-echo", 2)
    with telvaro.Line(sim.port, query_timeout=150, echo=True) as line:
        assert line.info(5) == b"\x55"
        with pytest.raises(telvaro.BadReplyError) as raised:
            line.info(5)
        assert raised.value.token == "collision"
        assert raised.value.text == telvaro.error_text(raised.value.kind)
        assert "collision" in raised.value.text
        assert line.info(5) == b"\x55"


def test_rs485_settings_are_checked_and_a_pty_refuses_the_driver_mode(devsim):
    sim = devsim("--address", 5, "--info", "55")
    with pytest.raises(telvaro.PortError) as raised:
        telvaro.Line(sim.port, rs485="driver,before=2")
    assert raised.value.kind == 107
    for bad in ("sideways", "before=101", "after=-1", 3):
        with pytest.raises(ValueError):
            telvaro.Line(sim.port, rs485=bad)
    # RTS switched by the library needs no driver support; a pty ignores the line.
    with telvaro.Line(sim.port, rs485="software,rts-low,after=1") as line:
        assert line.info(5) == b"\x55"
