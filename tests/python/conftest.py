"""Fixtures: devsim on a new pseudo-terminal per test (VTX_DEVSIM names the program)."""

import os
import re
import signal
import subprocess
import time

import pytest


class Devsim:
    def __init__(self, program, tmp_path, args):
        self.flash_out = tmp_path / "flash.bin"
        self.eeprom_out = tmp_path / "eeprom.bin"
        self.log = tmp_path / "devsim.log"
        command = [program, "--pty", "--flash-out", str(self.flash_out),
                   "--eeprom-out", str(self.eeprom_out), *args]
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = re.search(r"^devsim: device \d+ on (\S+)$", self.log.read_text(), re.M)
            if found:
                self.port = found.group(1)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("devsim did not start: " + self.log.read_text())

    def stop(self):
        """Ends devsim; it writes its memory out as it ends."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(10)

    def flash(self):
        self.stop()
        return self.flash_out.read_bytes()

    def eeprom(self):
        self.stop()
        return self.eeprom_out.read_bytes()


@pytest.fixture
def devsim(tmp_path):
    program = os.environ.get("VTX_DEVSIM")
    if not program:
        pytest.fail("VTX_DEVSIM must name the devsim program (ctest sets it)")
    started = []

    def start(*args):
        sim = Devsim(program, tmp_path, [str(a) for a in args])
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
