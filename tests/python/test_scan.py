"""scan() with the tool's confirmation rules, and ports() as the tool lists them."""

import logging
import os
import time

import pytest

import telvaro


@pytest.mark.parametrize("fault, timeout, found", [
    (None, None, [(5, "confirmed", None)]),
    ("checksum:3", None, [(5, "spoiled", "badChecksum")]),
    ("cut:3", None, [(5, "spoiled", "shortReply")]),
    ("double:3", None, [(5, "twice", None)]),
    # 700 ms late: past 5's deadline it lands in 6's wait, and is not taken for 6.
    ("late:3", None, [(6, "unconfirmed", None)]),
    ("late:3", 1500, [(5, "confirmed", None)]),
])
def test_scan_confirms_answers_as_the_tool_does(devsim, fault, timeout, found):
    sim = devsim("--address", 5, *(("--fault", fault) if fault else ()))
    with telvaro.Line(sim.port) as line:
        got = [(f.address, f.answer, f.cause) for f in line.scan(4, 7, timeout=timeout)]
        assert got == found


def test_a_whole_scan_is_quick_and_logs_what_it_found(devsim, caplog):
    sim = devsim("--address", 200)
    caplog.set_level(logging.INFO, logger="telvaro")
    with telvaro.Line(sim.port) as line:
        started = time.monotonic()
        found = list(line.scan(timeout=20))
        seconds = time.monotonic() - started
        with pytest.raises(ValueError):
            next(line.scan(7, 6))
        with pytest.raises(ValueError):
            next(line.scan(0, 254))
    assert [(f.address, f.answer) for f in found] == [(200, "confirmed")]
    assert "device 200 answered" in caplog.text
    print(f"Python scan 0..253 with timeout=20: {seconds:.1f} s")


def test_ports_lists_a_fake_sysfs_tree_as_the_tool_does(tmp_path):
    root = tmp_path

    def link(source, target):
        (root / source).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / source)

    usb = root / "sys/devices/pci0000:00/usb1/1-1"
    port = usb / "1-1:1.0/ttyUSB0"
    (port / "tty/ttyUSB0").mkdir(parents=True)
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                        ("product", "FT232R USB UART"), ("serial", "A50285BI")):
        (usb / name).write_text(value + "\n")
    (port / "latency_timer").write_text("16\n")
    (root / "sys/bus/usb-serial/drivers/ftdi_sio").mkdir(parents=True)
    link(port / "driver", root / "sys/bus/usb-serial/drivers/ftdi_sio")
    link(port / "subsystem", root / "sys/bus/usb-serial")
    link("sys/class/tty/ttyUSB0", port / "tty/ttyUSB0")
    link("sys/class/tty/ttyUSB0/device", port)
    link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0")
    # A placeholder of the 8250 driver (left out), an on-board UART, a virtual terminal.
    for device, driver, bus, name in (("platform/serial8250", "serial8250", "platform", "ttyS3"),
                                      ("pnp0/00:04", "serial", "pnp", "ttyS1")):
        (root / "sys/devices" / device / "tty" / name).mkdir(parents=True)
        (root / "sys/bus" / bus / "drivers" / driver).mkdir(parents=True)
        link(f"sys/devices/{device}/driver", root / "sys/bus" / bus / "drivers" / driver)
        link(f"sys/devices/{device}/subsystem", root / "sys/bus" / bus)
        link(f"sys/class/tty/{name}", root / "sys/devices" / device / "tty" / name)
        link(f"sys/class/tty/{name}/device", root / "sys/devices" / device)
    (root / "sys/devices/virtual/tty/tty7").mkdir(parents=True)
    link("sys/class/tty/tty7", root / "sys/devices/virtual/tty/tty7")

    assert telvaro.ports(root) == [
        telvaro.Port("/dev/ttyS1", "", "serial", "", "", "", "", "", None),
        telvaro.Port("/dev/ttyUSB0",
                     "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                     "ftdi_sio", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI", 16),
    ]


def test_trace_logs_each_frame_and_errors_carry_the_hint(devsim, caplog):
    sim = devsim("--address", 5, "--echo")
    caplog.set_level(logging.DEBUG, logger="telvaro")
    with telvaro.Line(sim.port, trace=True, query_timeout=200) as line:
        # Without echo=True, the request's echo is read as a reply announcing 112 bytes.
        with pytest.raises(telvaro.BadReplyError) as raised:
            line.info(5)
    error = raised.value
    assert error.token == "replyTooLong" and "echo on" in error.hint
    assert str(error) == f"info 5: {error.text} ({error.hint})"
    frames = [r.getMessage() for r in caplog.records if r.name == "telvaro.trace"]
    assert frames[0] == f"{sim.port} out  71 03 05 03 7C"
    assert frames[1].startswith(f"{sim.port} in   71 03 05 03 7C")
    with telvaro.Line(sim.port, echo=True, trace=True) as line:
        caplog.clear()
        assert line.info(5)
    kinds = [r.getMessage().split()[1] for r in caplog.records if r.name == "telvaro.trace"]
    assert kinds == ["out", "echo", "in"]
