#!/usr/bin/env python3
"""Programs a 64 KiB flash image into 4 devsim devices on paced pseudo-terminals, once
with `telvaro program` (all four ports in one run) and once as a program job of
`telvaro serve` (the same four ports, followed to its end by its event stream), several
rounds alternating, and prints the median wall time of each and their ratio (and that of the fastest runs, which other load on
the machine disturbs least).

Usage: bench/serve/serve_program_bench.py [BUILD_DIR] (default: build)
Environment: ROUNDS (default 3), PACE_US (µs between devsim's reply bytes, default 260,
about one byte time at 38400 baud), PORTS (default 4)."""

import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
TELVARO = os.path.join(build, "bin", "telvaro")
DEVSIM = os.path.join(build, "bin", "devsim")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
PACE_US = int(os.environ.get("PACE_US", "260"))
PORTS = int(os.environ.get("PORTS", "4"))


def wait_for(path, pattern, process, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        found = re.search(pattern, open(path).read(), re.M)
        if found:
            return found
        if process.poll() is not None:
            break
        time.sleep(0.02)
    sys.exit(f"{what} did not start: " + open(path).read())


def start(command, log, pattern, what):
    with open(log, "w") as out:
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
    return process, wait_for(log, pattern, process, what)


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(30)


def devices(work):
    sims = []
    for i in range(PORTS):
        log = os.path.join(work, f"devsim{i}-{time.monotonic_ns()}.log")
        process, found = start([DEVSIM, "--pty", "--pace-us", str(PACE_US)], log,
                               r"^devsim: device \d+ on (\S+)$", "devsim")
        sims.append((process, found.group(1)))
    return sims


def run_tool(ports, image):
    command = [TELVARO, "--json"]
    for port in ports:
        command += ["--port", port]
    command += ["program", "--flash", image]
    began = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - began
    if result.returncode != 0:
        print("  telvaro program failed (run not counted): " + result.stderr.strip().splitlines()[-1])
        return None
    return seconds


def run_console(ports, work, image_dir):
    log = os.path.join(work, f"serve-{time.monotonic_ns()}.log")
    command = [TELVARO, "serve", "--listen", "127.0.0.1:0", "--image-dir", image_dir]
    for port in ports:
        command += ["--port", port]
    process, found = start(command, log, r"listening on http://127\.0\.0\.1:(\d+)/",
                           "telvaro serve")
    port = int(found.group(1))
    host = {"Host": f"127.0.0.1:{port}"}
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        body = json.dumps({"ports": ports, "flash": {"file": "bench.bin"}})
        began = time.monotonic()
        connection.request("POST", "/api/program", body,
                           dict(host, **{"Content-Type": "application/json"}))
        reply = connection.getresponse()
        job = json.loads(reply.read())["job"]
        connection.request("GET", f"/api/jobs/{job}/events", headers=host)
        stream = connection.getresponse()
        end = None
        while end is None:
            line = stream.fp.readline().decode()
            if not line:
                sys.exit("the event stream ended early")
            if line.startswith("event: end"):
                end = json.loads(stream.fp.readline().decode()[6:])
        seconds = time.monotonic() - began
        if end["state"] != "done":
            print("  the program job failed (run not counted): " + json.dumps(end["result"]))
            return None
        return seconds
    finally:
        stop(process)


def main():
    for program in (TELVARO, DEVSIM):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not built (cmake --build {build} --target telvaro_cli devsim)")
    with tempfile.TemporaryDirectory() as work:
        image_dir = os.path.join(work, "images")
        os.mkdir(image_dir)
        image = os.path.join(image_dir, "bench.bin")
        with open(image, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(64 * 1024)))
        tool, console = [], []
        for _ in range(ROUNDS):
            for runner in ("tool", "console"):
                sims = devices(work)
                ports = [port for _, port in sims]
                try:
                    seconds = (run_tool(ports, image) if runner == "tool"
                               else run_console(ports, work, image_dir))
                    if seconds is not None:
                        (tool if runner == "tool" else console).append(seconds)
                finally:
                    for process, _ in sims:
                        stop(process)
        if not tool or not console:
            sys.exit("no run of one side succeeded")
        a, b = statistics.median(tool), statistics.median(console)
        print(f"64 KiB flash image into {PORTS} devices, replies paced {PACE_US} µs/byte, "
              f"{ROUNDS} rounds ({ROUNDS - len(tool)} tool and {ROUNDS - len(console)} console "
              "runs failed)")
        print(f"  telvaro program            median {a:7.3f} s  ({', '.join(f'{t:.3f}' for t in tool)})")
        print(f"  telvaro serve program job  median {b:7.3f} s  ({', '.join(f'{t:.3f}' for t in console)})")
        print(f"  ratio console / tool: {b / a:.3f} (medians), {min(console) / min(tool):.3f} "
              "(fastest runs, the least disturbed by other load)")


main()
