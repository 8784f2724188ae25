"""Fixtures: devsim on new pseudo-terminals and `telvaro serve` on loopback, as real
processes (TELVARO_BIN and VTX_DEVSIM name the programs; ctest sets them)."""

import http.client
import itertools
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from devsim_process import Devsim  # noqa: E402

_count = itertools.count()


def _program(variable):
    program = os.environ.get(variable)
    if not program:
        pytest.fail(variable + " must name the program (ctest sets it)")
    return program


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Reply {self.status} {self.body[:300]!r}>"


class Console:
    """`telvaro serve` on 127.0.0.x with a free port, and a client for it."""

    def __init__(self, tmp_path, ports, args=(), host="127.0.0.1", token=None, line=(),
                 env=None, listen_port=0):
        n = next(_count)
        self.log = tmp_path / f"serve{n}.log"
        self.err = tmp_path / f"serve{n}.err"
        # line: the tool's line settings (--echo, --rs485), given before the command.
        command = [_program("TELVARO_BIN"), *line, "serve", "--listen", f"{host}:{listen_port}"]
        for port in ports:
            command += ["--port", port]
        command += [str(a) for a in args]
        env = {**os.environ, **(env or {})}
        env.pop("TELVARO_PORT", None)
        env.pop("TELVARO_SERVE_TOKEN", None)
        with open(self.log, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, env=env)
        self.host = host
        self.token = token
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = self.log.read_text()
            found = re.search(r"listening on http://([\d.]+):(\d+)/", text)
            if found:
                self.port = int(found.group(2))
                printed = re.search(r"access token (\w+)", text)
                if printed and self.token is None:
                    self.printed_token = printed.group(1)
                    time.sleep(0.05)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("telvaro serve did not start: " + self.err.read_text())

    @property
    def origin(self):
        return f"http://{self.host}:{self.port}"

    def request(self, method, path, body=None, headers=None, content_type="application/json",
                timeout=60, source=None):
        """source: the client's own address (127.0.0.x), else the system's choice."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout,
                                                source_address=(source, 0) if source else None)
        sent = {"Host": f"{self.host}:{self.port}"}
        if self.token:
            sent["X-Telvaro-Token"] = self.token
        if body is not None:
            if content_type == "application/json" and not isinstance(body, bytes):
                body = json.dumps(body).encode()
            sent["Content-Type"] = content_type
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        reply = Reply(response.status, dict(response.getheaders()), response.read())
        connection.close()
        return reply

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body if body is not None else {}, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)

    def events(self, job, until="end", timeout=60):
        """The job's Server-Sent Events as (name, data) until the event `until`."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        headers = {"Host": f"{self.host}:{self.port}"}
        if self.token:
            headers["X-Telvaro-Token"] = self.token
        connection.request("GET", f"/api/jobs/{job}/events", headers=headers)
        response = connection.getresponse()
        assert response.status == 200, response.read()
        assert response.getheader("Content-Type").startswith("text/event-stream")
        name, data = None, ""
        try:
            while True:
                line = response.fp.readline()
                if not line:
                    return
                line = line.decode().rstrip("\r\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data += line[6:]
                elif line == "" and name:
                    yield name, json.loads(data)
                    if name == until:
                        return
                    name, data = None, ""
        finally:
            connection.close()

    def wait_job(self, job, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            summary = self.get(f"/api/jobs/{job}").json()
            if summary["state"] not in ("running", "stopping"):
                return summary
            time.sleep(0.05)
        raise AssertionError(f"job {job} did not end")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.err.read_text()


@pytest.fixture
def devsim(tmp_path):
    started = []

    def start(*args):
        sim = Devsim(_program("VTX_DEVSIM"), tmp_path, args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def console(tmp_path):
    started = []

    def start(ports, *args, **kw):
        c = Console(tmp_path, ports, args, **kw)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


@pytest.fixture
def images(tmp_path):
    """An image directory with the bundled sample and a large binary."""
    directory = tmp_path / "images"
    directory.mkdir()
    samples = os.path.join(os.environ.get("VTX_SOURCE_DIR", ""), "tools/device_sim/samples")
    for name in ("firmware.hex", "firmware.bin"):
        with open(os.path.join(samples, name), "rb") as f:
            (directory / name).write_bytes(f.read())
    (directory / "big.bin").write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(64 * 1024)))
    return directory
