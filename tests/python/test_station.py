"""The package as a test station uses it: late replies, threads, signals, process pools."""

import concurrent.futures
import copy
import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest

import telvaro

INFO = bytes(range(60, 100))


# A late or doubled reply must not answer the next request (exchange safety is on by
# default; the last row shows what happens with it off).
@pytest.mark.parametrize("fault, first, second, expected, safety", [
    ("late:3", ("info", 5), ("info", 77), telvaro.NoReplyError, {}),
    ("double:1", ("state", 5), ("info", 5), INFO, {}),
    ("double:3", ("info", 5), ("state", 5), [telvaro.Chip("ALPHA", 3, [(1, 2)])], {}),
    ("double:4", ("set_address", 5, 9), ("info", 9), INFO, {}),
    ("late:3", ("info", 5), ("info", 77), INFO, dict(recovery_wait=0, purge=False)),
])
def test_a_late_or_doubled_reply_never_answers_a_later_request(devsim, fault, first, second,
                                                               expected, safety):
    sim = devsim("--address", 5, "--info", INFO.hex(), "--chip", "ALPHA:3:1/2",
                 "--fault", fault)
    with telvaro.Line(sim.port, query_timeout=650, **safety) as line:
        try:
            getattr(line, first[0])(*first[1:])
        except telvaro.NoReplyError:
            pass
        if isinstance(expected, type):
            with pytest.raises(expected):
                getattr(line, second[0])(*second[1:])
        else:
            assert getattr(line, second[0])(*second[1:]) == expected


@pytest.mark.parametrize("call, error", [
    (lambda line: line.program(flash=bytes(32), retries=-1), ValueError),
    (lambda line: line.program(flash=bytes(32), retries=1001), ValueError),
    (lambda line: line.program(flash=bytes(32), retries="3"), TypeError),
    (lambda line: line.program(flash=bytes(32), retries=True), TypeError),
    (lambda line: line.program(flash=bytes(32), progress=5), TypeError),
    (lambda line: line.program(flash=bytes(32), leave="sideways"), ValueError),
    (lambda line: line.program(flash=bytes(32), dtr="yes"), TypeError),
    (lambda line: line.program(flash=bytes(32), address=5, dtr=True), ValueError),
    (lambda line: line.program(flash=bytes(32), address=5, resume=True), ValueError),
    (lambda line: line.program(flash=bytes(32), via=(9,)), ValueError),
    (lambda line: line.program(flash=bytes(32), via="9"), TypeError),
    (lambda line: line.program(eeprom=bytes(65536)), ValueError),
    (lambda line: line.program(eeprom=bytes(2), eeprom_start=65535), ValueError),
    (lambda line: line.program(flash=bytes(65535 * 65535 + 1)), ValueError),
    (lambda line: line.write_eeprom(5, "serial"), TypeError),
    (lambda line: line.write_eeprom(5, b"1", offset=-1), ValueError),
])
def test_bad_arguments_raise_before_anything_is_sent(devsim, call, error):
    sim = devsim("--address", 5)
    with telvaro.Line(sim.port) as line:
        with pytest.raises(error):
            call(line)
    sim.stop()
    assert "rx " not in sim.log.read_text(), "a request reached the line"


@pytest.mark.parametrize("arguments, error", [
    (dict(port="/dev/pts/0\0/x"), ValueError),
    (dict(port=5), TypeError),
    (dict(port=""), ValueError),
    (dict(port="PTY", query_timeout=-1), ValueError),
    (dict(port="PTY", query_timeout="500"), TypeError),
    (dict(port="PTY", recovery_wait=2001), ValueError),
    (dict(port="PTY", via=(256,)), ValueError),
])
def test_bad_line_arguments_raise_before_the_port_opens(devsim, arguments, error):
    sim = devsim("--address", 5)
    if arguments["port"] == "PTY":
        arguments = dict(arguments, port=sim.port)
    with pytest.raises(error):
        telvaro.Line(**arguments)


def test_a_directory_is_not_a_serial_port_and_a_closed_line_raises_port_error(devsim, tmp_path):
    with pytest.raises(telvaro.PortError) as raised:
        telvaro.Line(tmp_path)
    assert raised.value.token == "notSerial"
    sim = devsim("--address", 5)
    line = telvaro.Line(sim.port)
    assert line.is_open and "open" in repr(line) and sim.port in repr(line)
    line.close()
    assert not line.is_open and "closed" in repr(line)
    with pytest.raises(telvaro.PortError) as raised:
        line.info(5)
    assert raised.value.token == "noPort"


def test_every_exception_round_trips_through_pickle_and_copy():
    for kind in (101, 204, 206, 208, 210, 302, 304, 403, 309):
        error = telvaro._family(kind)(kind, "program", in_loader=True, step="flash", page=7,
                                      retries=2)
        for clone in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
            assert type(clone) is type(error)
            assert (clone.kind, clone.token, clone.text, str(clone)) == \
                (error.kind, error.token, error.text, str(error))
            assert (clone.in_loader, clone.step, clone.page, clone.retries) == (True, "flash", 7, 2)
    assert isinstance(telvaro._family(210)(210), telvaro.Cancelled)
    assert isinstance(telvaro._family(403)(403), telvaro.ProgrammingError)
    assert telvaro.error_token(204) == "noReply"


def test_info_status_write_eeprom_and_version(devsim):
    info = bytes(36) + b"\x07" + bytes(3)
    sim = devsim("--address", 5, "--info", info.hex(), "--page-size", 32, "--pages", 4)
    with telvaro.Line(sim.port) as line:
        record = line.info(5)
        assert record.status == 7 and record == info
        line.write_eeprom(5, b"SN-0042", offset=16)
        assert line.last_result.left == "work"
        assert line.last_result.info == info
    assert sim.eeprom()[16:23] == b"SN-0042"
    assert telvaro.__version__ == telvaro.library_version()


def test_close_from_another_thread_cancels_the_running_program(devsim):
    sim = devsim("--address", 5, "--page-size", 64, "--pages", 64, "--pace-us", 3000)
    line = telvaro.Line(sim.port)
    outcome = {}
    started = threading.Event()

    def run():
        try:
            line.program(flash=bytes(64 * 64), address=5,
                         progress=lambda done, total: started.set())
        except telvaro.Error as error:
            outcome["error"] = error

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(20)
    time.sleep(0.2)
    closed_at = time.monotonic()
    line.close()
    took = time.monotonic() - closed_at
    worker.join(10)
    assert not worker.is_alive()
    assert not line.is_open
    assert isinstance(outcome.get("error"), telvaro.Cancelled)
    assert outcome["error"].in_loader and outcome["error"].step == "flash"
    # The stop names the page it kept from being written, the first not written.
    assert outcome["error"].page == line.last_result.pages_written
    assert took < 2, f"close took {took:.2f} s"
    # The half-written device waits in its loader; a resume job finishes it.
    with telvaro.Line(sim.port) as again:
        again.program(flash=b"\x5a" * 64 * 64, resume=True)
    assert sim.flash()[:64 * 64] == b"\x5a" * 64 * 64


def test_two_threads_on_one_line_take_turns(devsim):
    sim = devsim("--address", 5, "--info", INFO.hex(), "--chip", "ALPHA:3:1/2")
    errors = []
    with telvaro.Line(sim.port) as line:
        def ask(what):
            try:
                for _ in range(30):
                    if what == "info":
                        assert line.info(5) == INFO
                    else:
                        assert line.state(5) == [telvaro.Chip("ALPHA", 3, [(1, 2)])]
            except BaseException as error:
                errors.append(error)

        threads = [threading.Thread(target=ask, args=(w,)) for w in ("info", "state")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors


_CHILD = r"""
import sys, time, telvaro
call = sys.argv[2]
line = telvaro.Line(sys.argv[1])
print("go", flush=True)
try:
    if call == "program":
        line.program(flash=bytes(64 * 64), address=5)
    elif call == "program-progress":
        line.program(flash=bytes(64 * 64), address=5, progress=lambda d, t: None)
    elif call == "set_address":
        line.set_address(9, 10)
    else:
        line.info(9)
except KeyboardInterrupt:
    left = line.last_result.left if line.last_result else None
    print("interrupted", line.device_in_loader, left, flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize("call, wait, in_loader, left", [
    ("program", 3.0, True, "loader"),  # within the flash; the job's result is kept
    ("program-progress", 3.0, True, "loader"),
    ("set_address", 0.5, False, None),  # nobody at 9: it would try for 10 s
    ("info", 0.2, False, None),         # within its 500 ms wait: the exchange is finished
])
def test_ctrl_c_raises_keyboard_interrupt_within_one_exchange(devsim, call, wait, in_loader,
                                                              left):
    # Each page write is answered 700 ms late: the flash takes some 45 s.
    sim = devsim("--address", 5, "--page-size", 64, "--pages", 64, "--fault", "late:9")
    child = subprocess.Popen([sys.executable, "-c", _CHILD, sim.port, call],
                             stdout=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline().strip() == "go"
    time.sleep(wait)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, _ = child.communicate(timeout=20)
    took = time.monotonic() - sent
    assert child.returncode == 3, out
    assert out.strip() == f"interrupted {in_loader} {left}"
    assert took < 1.5, f"the interrupt took {took:.2f} s"


# The station: each device gets its information checked, an image and a serial number.
def _station(port, serial):
    started = time.monotonic()
    with telvaro.Line(port) as line:
        line.info(5)
        line.program(flash=bytes(range(256)) * 16, address=5)
        line.write_eeprom(5, b"SN%04d" % serial)
        assert line.info(5)
    return time.monotonic() - started


def _start_four(devsim):
    return [devsim("--address", 5, "--page-size", 128, "--pages", 64, "--pace-us", 200)
            for _ in range(4)]


def test_a_station_on_four_devices_from_four_threads_and_from_a_process_pool(devsim, capsys):
    sims = _start_four(devsim)
    one = _station(sims[0].port, 0)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(_station, [s.port for s in sims], range(4)))
    threads = time.monotonic() - started

    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(4) as pool:
        list(pool.map(_station, [s.port for s in sims], range(4)))
    processes = time.monotonic() - started

    # A failure in a worker process crosses back as its own exception.
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(telvaro.NoReplyError) as raised:
            pool.submit(_probe_absent, sims[0].port).result()
    assert raised.value.kind == 204 and raised.value.what == "info 77"

    with capsys.disabled():
        print(f"\nstation: one device {one:.2f} s; four from threads {threads:.2f} s "
              f"({threads / one:.2f}x); four from processes {processes:.2f} s "
              f"({processes / one:.2f}x)")
    for serial, sim in enumerate(sims):
        assert sim.flash()[:4096] == bytes(range(256)) * 16
        assert sim.eeprom()[:6] == b"SN%04d" % serial


def _probe_absent(port):
    with telvaro.Line(port, query_timeout=100) as line:
        line.info(77)
