"""The machine's serial ports without opening any, as `telvaro ports` lists them: on
Linux from sysfs (every /sys/class/tty entry backed by a device, except the
placeholders of the legacy 8250 driver), on Windows from the registry."""

import os
import sys
from collections import namedtuple

Port = namedtuple("Port", "path by_id driver vendor_id product_id manufacturer product serial "
                          "latency_timer_ms")
Port.__doc__ = ("A serial port: path (/dev/ttyUSB0, COM5), by_id (a stable /dev/serial/by-id "
                "name or \"\"), driver, the USB adapter's vendor_id, product_id, manufacturer, "
                "product and serial (\"\" when not USB), and the FTDI driver's latency timer "
                "in ms (None when the driver has none).")


def _line(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().rstrip("\n")
    except OSError:
        return ""


def _link_name(path):
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return ""


def _small_number(path):
    text = _line(path)
    return int(text) if text.isdigit() and len(text) <= 5 else None


def _usb(device, top):
    """The USB device's strings above a port's device directory, or empty strings."""
    up = os.path.realpath(device)
    while up and up != top and up != os.path.dirname(up):
        if os.path.exists(os.path.join(up, "idVendor")):
            return tuple(_line(os.path.join(up, name)) for name in
                         ("idVendor", "idProduct", "manufacturer", "product", "serial"))
        up = os.path.dirname(up)
    return ("",) * 5


def _linux_ports(root):
    class_dir = os.path.join(root, "sys/class/tty")
    by_id_dir = os.path.join(root, "dev/serial/by-id")
    try:
        names = os.listdir(class_dir)
    except OSError:
        return []
    try:
        stable = {}
        for link in sorted(os.listdir(by_id_dir)):
            stable.setdefault(_link_name(os.path.join(by_id_dir, link)), link)
    except OSError:
        stable = {}
    top = os.path.realpath(root)
    ports = []
    for name in names:
        device = os.path.join(class_dir, name, "device")
        if not os.path.exists(device):
            continue  # virtual terminals, pseudo-terminals
        driver = _link_name(os.path.join(device, "driver"))
        # serial8250 registers placeholder ports on the platform bus whether or not a
        # UART is there.
        if _link_name(os.path.join(device, "subsystem")) == "platform" and driver == "serial8250":
            continue
        latency = os.path.join(device, "latency_timer")  # ftdi_sio keeps it here
        by_id = stable.get(name)
        ports.append(Port("/dev/" + name, "/dev/serial/by-id/" + by_id if by_id else "", driver,
                          *_usb(device, top),
                          _small_number(latency) if os.path.exists(latency) else None))
    return sorted(ports)


def _windows_ports():
    import winreg
    ports = []
    try:
        key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"HARDWARE\DEVICEMAP\SERIALCOMM")
    except OSError:
        return []
    with key:
        for i in range(winreg.QueryInfoKey(key)[1]):
            device, name, _ = winreg.EnumValue(key, i)
            ports.append(Port(name, "", device.rsplit("\\", 1)[-1], "", "", "", "", "", None))
    return sorted(ports)


def ports(root=None):
    """The serial ports, sorted by path. root: where sysfs and /dev are looked for
    (default: TELVARO_SYSFS_ROOT, else "/"); Linux only."""
    if sys.platform == "win32":
        return _windows_ports()
    if root is None:
        root = os.environ.get("TELVARO_SYSFS_ROOT") or "/"
    return _linux_ports(os.fspath(root))
