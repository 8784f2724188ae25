"""devsim as a child process on a new pseudo-terminal, for the Python and console tests."""

import itertools
import re
import signal
import subprocess
import time

_count = itertools.count()


class Devsim:
    """One devsim on a new pseudo-terminal; its memory is written out when it ends.

    program: the devsim executable; tmp_path: where its memory and log go; args: its
    options. The constructor returns once devsim has named its port (self.port)."""

    def __init__(self, program, tmp_path, args):
        n = next(_count)
        self.flash_out = tmp_path / f"flash{n}.bin"
        self.eeprom_out = tmp_path / f"eeprom{n}.bin"
        self.log = tmp_path / f"devsim{n}.log"
        command = [program, "--pty", "--flash-out", str(self.flash_out),
                   "--eeprom-out", str(self.eeprom_out), *[str(a) for a in args]]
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
