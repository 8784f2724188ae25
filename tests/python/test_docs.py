"""The documentation's examples, run as written against devsim: the manual's console
examples (with the simulator's port and a free TCP port put in), the Python README's
example; and every manual page renders without a troff warning."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "tools/device_sim/samples"


def _needs(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (scripts/install-deps.sh tests)")


@pytest.mark.parametrize("page", sorted(p.name for p in (ROOT / "man").glob("*.scd")))
def test_each_manual_page_renders_without_a_troff_warning(page):
    _needs("scdoc", "groff")
    roff = subprocess.run(["scdoc"], stdin=open(ROOT / "man" / page, "rb"),
                          capture_output=True, check=True).stdout
    rendered = subprocess.run(["groff", "-man", "-ww", "-z"], input=roff, capture_output=True)
    assert rendered.returncode == 0 and rendered.stderr == b"", rendered.stderr.decode()


def _console_examples():
    """The manual's console example commands, each joined across its continued lines."""
    text = (ROOT / "man/telvaro.1.scd").read_text()
    block = text.split("Examples against the bundled simulator", 1)[1].split(":\n", 1)[1]
    block = block.split("With a token", 1)[0]
    commands = block.replace("\\\\++\n", " ").replace("++\n", "\n").strip().splitlines()
    return [c.strip() for c in commands if c.strip()]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_manuals_console_examples_run_as_written(devsim, tmp_path):
    _needs("curl")
    telvaro_program = os.environ.get("VTX_TELVARO")
    if not telvaro_program:
        pytest.fail("VTX_TELVARO must name the telvaro program (ctest sets it)")
    commands = _console_examples()
    assert commands[0].startswith("devsim --pty &") and " serve " in commands[1]
    sim = devsim()
    listen = f"127.0.0.1:{_free_port()}"
    serve = subprocess.Popen([telvaro_program, "--port", sim.port, "serve", "--listen", listen,
                              "--image-dir", str(SAMPLES)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    (tmp_path / "fw.hex").write_bytes((SAMPLES / "firmware.hex").read_bytes())
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", int(listen.split(":")[1]))) == 0:
                    break
            time.sleep(0.05)
        job = None
        for command in commands[2:]:
            command = command.replace("/dev/pts/N", sim.port).replace("127.0.0.1:8080", listen)
            if "/JOB" in command:
                assert job is not None, "the program example comes before the job's examples"
                command = command.replace("/JOB", f"/{job}")
            if "/events" in command:
                command = command.replace("curl -sN", "curl -sN --max-time 10")
            done = subprocess.run(["sh", "-c", "set -e; " + command + " -f"], cwd=tmp_path,
                                  capture_output=True, text=True, timeout=30)
            assert done.returncode in (0, 28), f"{command}: {done.stderr}"  # 28: --max-time
            if "/events" in command:
                assert "event: end" in done.stdout, done.stdout
            elif "api/program" in command:
                job = json.loads(done.stdout)["job"]
                assert isinstance(job, int) and job > 0, done.stdout
    finally:
        serve.terminate()
        serve.wait(10)


def test_the_python_readmes_example_runs_as_written(devsim, tmp_path, capsys):
    sim = devsim("--address", 5, "--chip", "TUNER:5:3/1")
    text = (ROOT / "python/README.md").read_text()
    example = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    (tmp_path / "firmware.hex").write_bytes((SAMPLES / "firmware.hex").read_bytes())
    example = example.replace('"/dev/ttyUSB0"', repr(sim.port))
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile(example, "python/README.md", "exec"), {})
    finally:
        os.chdir(cwd)
    out = capsys.readouterr().out
    assert "5 confirmed" in out and "TUNER 5 [(3, 1)]" in out
    assert sim.flash()[:16] == (SAMPLES / "firmware.bin").read_bytes()[:16]
