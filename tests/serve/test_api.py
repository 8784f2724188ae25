"""The console's JSON API against devsim on pseudo-terminals: each endpoint, the devices
that fail, one operation per line, cancelling, and each refusal of the guards."""

import hashlib
import http.client
import json
import random
import select
import signal
import socket
import time

import subprocess

import pytest
from conftest import _program

CHIPS = ["--chip", "TUNER:5:3/1,4/2", "--chip", "DEMOD:0x80"]


def start_program(console, body):
    reply = console.post("/api/program", body)
    assert reply.status == 202, reply
    return reply.json()["job"]


def test_config_ports_and_images_list(devsim, console, images):
    sim = devsim()
    c = console([sim.port], "--image-dir", images)
    config = c.get("/api/config").json()
    assert config["ports"] == [sim.port] and config["imageDir"] is True
    ports = c.get("/api/ports").json()
    assert {"path": sim.port, "byId": "", "driver": "", "served": True} in ports
    assert c.get("/api/images").json()["files"] == ["big.bin", "firmware.bin", "firmware.hex"]


def test_page_is_served_with_a_policy_that_forbids_inline_script(devsim, console):
    c = console([devsim().port])
    page = c.get("/")
    assert page.status == 200 and b'<script src="/app.js"' in page.body
    policy = page.headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy
    assert "Access-Control-Allow-Origin" not in page.headers
    for path, kind in (("/app.js", "text/javascript"), ("/app.css", "text/css")):
        reply = c.get(path)
        assert reply.status == 200 and reply.headers["Content-Type"].startswith(kind)
    missing = c.get("/nothing-here")
    assert missing.status == 404 and missing.json()["error"] == "notFound"


def test_scan_finds_the_devices_as_they_answer(devsim, console):
    sim = devsim("--address", 7)
    c = console([sim.port])
    reply = c.post("/api/scan", {"port": sim.port, "from": 4, "to": 9, "timeoutMs": 100})
    assert reply.status == 202 and reply.headers["Location"] == f"/api/jobs/{reply.json()['job']}"
    events = list(c.events(reply.json()["job"]))
    found = [data for name, data in events if name == "found"]
    assert found == [{"port": sim.port, "address": 7}]
    assert any(name == "progress" for name, _ in events)
    end = events[-1][1]
    assert end["state"] == "done"
    assert end["result"]["devices"] == [7] and end["result"]["complete"] is True
    assert end["result"]["timeoutMs"] == 100


def test_info_state_and_set_address_give_the_tools_result_objects(devsim, console):
    sim = devsim("--address", 5, "--info", "54565839" + "00" * 32 + "2a000000", *CHIPS)
    c = console([sim.port])
    info = c.post("/api/info", {"port": sim.port, "address": 5})
    assert info.status == 200, info
    record = info.json()
    assert record["record"].startswith("54565839") and record["length"] == 40
    assert record["status"] == 0x2A and record["text"].startswith("TVX9")
    state = c.post("/api/state", {"port": sim.port, "address": 5}).json()
    assert state["chips"] == [
        {"index": 0, "name": "TUNER", "attr": 5, "ports": [[3, 1], [4, 2]]},
        {"index": 1, "name": "DEMOD", "attr": 0x80, "ports": []}]
    moved = c.post("/api/set-address", {"port": sim.port, "oldAddress": 5, "newAddress": 9})
    assert moved.status == 200 and moved.json()["newAddress"] == 9
    assert c.post("/api/info", {"port": sim.port, "address": 9}).status == 200


def test_set_address_refuses_an_address_that_answers_already_as_the_tool_does(devsim, console):
    sim = devsim("--address", 5)
    c = console([sim.port])
    taken = c.post("/api/set-address", {"port": sim.port, "oldAddress": 5, "newAddress": 5})
    assert taken.status == 409, taken
    assert (taken.json()["error"], taken.json()["status"]) == ("addressTaken", 69)
    assert "nothing changed" in taken.json()["message"]
    forced = c.post("/api/set-address",
                    {"port": sim.port, "oldAddress": 5, "newAddress": 5, "force": True})
    assert forced.status == 200, forced


@pytest.mark.parametrize("fault, kind", [
    ("silent", "noReply"),
    ("checksum", "badChecksum"),
    ("late", "noReply"),
])
def test_a_failing_device_is_named_by_the_librarys_token(devsim, console, fault, kind):
    sim = devsim("--address", 5, "--fault", fault)
    c = console([sim.port])
    reply = c.post("/api/info", {"port": sim.port, "address": 5})
    assert reply.status == 502
    assert reply.json()["error"] == kind
    assert "device 5 on " + sim.port in reply.json()["message"]


def test_the_tools_echo_setting_holds_for_the_console(devsim, console):
    sim = devsim("--address", 5, "--echo")
    collider = devsim("--address", 5, "--collide-echo", 1)
    plain = console([sim.port])
    without = plain.post("/api/info", {"port": sim.port, "address": 5})
    assert without.status == 502 and without.json()["error"] != "none"
    plain.stop()
    echoing = console([sim.port, collider.port], line=("--echo",))
    assert echoing.post("/api/info", {"port": sim.port, "address": 5}).status == 200
    collided = echoing.post("/api/info", {"port": collider.port, "address": 5})
    assert collided.status == 502 and collided.json()["error"] == "collision"


def test_a_late_device_is_found_with_a_longer_timeout_and_never_at_another_address(devsim, console):
    sim = devsim("--address", 5, "--fault", "late")
    c = console([sim.port])
    quick = c.post("/api/scan", {"port": sim.port, "from": 5, "to": 6, "timeoutMs": 300}).json()
    assert c.wait_job(quick["job"])["result"]["devices"] == []
    patient = c.post("/api/scan", {"port": sim.port, "from": 4, "to": 6, "timeoutMs": 1200}).json()
    assert c.wait_job(patient["job"])["result"]["devices"] == [5]


def test_image_summary_from_the_directory_and_from_an_upload(devsim, console, images):
    c = console([devsim().port], "--image-dir", images)
    content = (images / "firmware.hex").read_bytes()
    summary = c.get("/api/image?file=firmware.hex&pageSize=256").json()
    assert summary["format"] == "ihex" and summary["image"] == "firmware.hex"
    assert summary["pages"] and summary["pageSize"] == 256
    assert summary["sha256"] == hashlib.sha256(content).hexdigest()
    upload = c.post("/api/uploads?name=fw.hex", content, content_type="application/octet-stream")
    assert upload.status == 201, upload
    assert upload.json()["summary"]["sha256"] == summary["sha256"]
    again = c.get("/api/image?upload=" + upload.json()["upload"]).json()
    assert again["ranges"] == summary["ranges"] and again["image"] == "fw.hex"
    for size in ("0", "65536", "x", "010"):
        reply = c.get("/api/image?file=firmware.hex&pageSize=" + size)
        assert reply.status == 400 and reply.json()["error"] == "badRequest", size
    bad = c.post("/api/uploads?name=x.txt", b"hello, not an image\n",
                 content_type="application/octet-stream")
    assert bad.status == 422 and bad.json()["error"] == "badImage"


def test_program_writes_the_image_and_counts_it_in_the_production_record(devsim, console, images):
    sims = [devsim(), devsim()]
    c = console([s.port for s in sims], "--image-dir", images)
    job = start_program(c, {"ports": [s.port for s in sims], "flash": {"file": "big.bin"},
                            "serial": 1000, "serialAt": "0x10:4"})
    events = list(c.events(job))
    steps = [d["step"] for n, d in events if n == "progress"]
    assert "flash" in steps and steps[-1] == "done"
    for sim in sims:
        percents = [d["percent"] for n, d in events if n == "progress" and d["port"] == sim.port]
        assert percents == sorted(percents) and percents[-1] == 100
    devices = [d for n, d in events if n == "device"]
    assert sorted(d["port"] for d in devices) == sorted(s.port for s in sims)
    end = events[-1][1]
    assert end["state"] == "done" and end["result"]["nextSerial"] == 1002
    for device in end["result"]["devices"]:
        assert device["workMode"] is True and device["left"] == "device back in work mode"
        assert device["flash"]["pages"] == 256 and "error" not in device
    image = (images / "big.bin").read_bytes()
    for i, sim in enumerate(sims):
        assert sim.flash()[:len(image)] == image
        assert sim.eeprom()[0x10:0x14] == (1000 + i).to_bytes(4, "little")
    tally = c.get("/api/production").json()
    assert (tally["good"], tally["failed"], tally["yield"]) == (2, 0, 1.0)
    download = c.get("/api/production/record")
    assert download.headers["Content-Type"] == "application/x-ndjson"
    lines = download.body.decode().splitlines()
    assert sorted(json.loads(line)["serial"] for line in lines) == [1000, 1001]
    assert all(json.loads(line)["result"] == "ok" for line in lines)
    assert [j["id"] for j in c.get("/api/jobs").json()] == [job]
    cleared = c.delete("/api/production").json()
    assert (cleared["good"], cleared["record"]) == (0, [])


def test_a_refused_device_counts_as_failed(devsim, console, images):
    sim = devsim()
    c = console([sim.port], "--image-dir", images)
    job = start_program(c, {"ports": [sim.port], "flash": {"file": "firmware.bin"},
                            "requireInfo": ["0=ffff"]})
    summary = c.wait_job(job)
    device = summary["result"]["devices"][0]
    assert summary["state"] == "failed" and device["error"] == "wrongDevice"
    assert device["workMode"] is True
    assert c.get("/api/production").json()["failed"] == 1


def test_a_second_operation_on_a_busy_line_gets_409_naming_the_running_one(devsim, console, images):
    sim = devsim("--pace-us", 3000)
    c = console([sim.port], "--image-dir", images)
    job = start_program(c, {"ports": [sim.port], "flash": {"file": "big.bin"}})
    for path, body in (("/api/info", {"port": sim.port, "address": 5}),
                       ("/api/scan", {"port": sim.port}),
                       ("/api/program", {"ports": [sim.port], "flash": {"file": "big.bin"}})):
        reply = c.post(path, body)
        assert reply.status == 409, reply
        assert reply.json()["error"] == "lineBusy"
        assert reply.json()["message"] == f"job {job} (program) runs on {sim.port}"
    c.delete(f"/api/jobs/{job}")
    c.wait_job(job)


@pytest.mark.parametrize("how", ["DELETE", "POST cancel"])
def test_cancel_mid_flash_leaves_the_device_in_its_loader_to_be_resumed(devsim, console, images, how):
    sim = devsim("--pace-us", 2000)
    c = console([sim.port], "--image-dir", images)
    job = start_program(c, {"ports": [sim.port], "flash": {"file": "big.bin"}})
    for name, data in c.events(job, until="progress"):
        pass
    deadline = time.monotonic() + 30
    while c.get(f"/api/jobs/{job}").json()["progress"].get(sim.port, {}).get("page", -1) < 3:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    reply = c.delete(f"/api/jobs/{job}") if how == "DELETE" else c.post(f"/api/jobs/{job}/cancel")
    assert reply.status == 202
    summary = c.wait_job(job)
    device = summary["result"]["devices"][0]
    # A stop is the tool's interruption: its token, its status and its record word.
    assert summary["state"] == "cancelled" and device["error"] == "interrupted"
    assert device["status"] == 130
    assert device["leftState"] == "loader" and "resume" in device["left"]
    assert 0 < device["flash"]["pages"] < 256
    line = c.get("/api/production").json()["record"][-1]
    assert (line["result"], line["status"], line["error"]) == ("interrupted", 130, "interrupted")
    resumed = start_program(c, {"ports": [sim.port], "flash": {"file": "big.bin"},
                                "entry": "resume"})
    summary = c.wait_job(resumed, timeout=120)
    assert summary["state"] == "done", summary
    assert summary["result"]["devices"][0]["workMode"] is True
    assert sim.flash()[:65536] == (images / "big.bin").read_bytes()


def test_sigterm_stops_a_running_job_by_its_policy_and_says_so(devsim, console, images):
    sim = devsim("--pace-us", 2000)
    c = console([sim.port], "--image-dir", images)
    job = start_program(c, {"ports": [sim.port], "flash": {"file": "big.bin"}})
    deadline = time.monotonic() + 30
    while c.get(f"/api/jobs/{job}").json()["progress"].get(sim.port, {}).get("page", -1) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    log = c.stop(signal.SIGTERM)
    assert "stopping 1 running job(s)" in log
    assert f"{sim.port}: device left in programming mode with its flash incomplete" in log
    assert "telvaro serve: stopped" in log


# --- the guards ----------------------------------------------------------------------

def test_a_foreign_host_is_refused_on_every_request(devsim, console):
    c = console([devsim().port])
    for method, path in (("GET", "/"), ("GET", "/api/ports"), ("POST", "/api/scan")):
        reply = c.request(method, path, {} if method == "POST" else None,
                          headers={"Host": f"rebound.example:{c.port}"})
        assert reply.status == 403 and reply.json()["error"] == "foreignHost", (path, reply)
    assert c.get("/api/ports", headers={"Host": f"localhost:{c.port}"}).status == 200


def test_a_foreign_origin_is_refused_on_a_change(devsim, console):
    sim = devsim()
    c = console([sim.port])
    for origin in ("http://evil.example", f"http://127.0.0.1:{c.port + 1}", "null"):
        reply = c.post("/api/info", {"port": sim.port, "address": 5}, headers={"Origin": origin})
        assert reply.status == 403 and reply.json()["error"] == "foreignOrigin", origin
    # Stopping a job is a change too: a page of another site must not leave a device
    # in its loader.
    for method, path in (("DELETE", "/api/jobs/1"), ("POST", "/api/jobs/1/cancel")):
        reply = c.request(method, path, headers={"Origin": "http://evil.example"})
        assert reply.status == 403 and reply.json()["error"] == "foreignOrigin", (method, reply)
    own = c.post("/api/info", {"port": sim.port, "address": 5}, headers={"Origin": c.origin})
    assert own.status == 200
    # The simple types a page of another site may send are refused too.
    form = c.post("/api/info", b"port=x", content_type="application/x-www-form-urlencoded")
    assert form.status == 415 and form.json()["error"] == "contentType"


def test_a_listen_beyond_127_0_0_1_wants_the_token(devsim, console):
    sim = devsim()
    c = console([sim.port], host="127.0.0.2")
    token = c.printed_token
    assert len(token) == 32
    missing = c.get("/api/ports")
    assert missing.status == 401 and missing.json()["error"] == "tokenMissing"
    wrong = c.get("/api/ports", headers={"X-Telvaro-Token": "0" * 32})
    assert wrong.status == 401 and wrong.json()["error"] == "tokenWrong"
    assert c.get("/api/ports", headers={"X-Telvaro-Token": token}).status == 200
    assert c.get("/").status == 200  # the page itself, which then sends the token


def test_a_short_token_or_a_bad_listen_address_refuses_to_start(tmp_path):
    import os
    import subprocess
    for args in (["--listen", "127.0.0.3:0", "--token", "short"],
                 ["--listen", "127.0.0.1:0", "--token", "short"],
                 ["--listen", "127.000.0.1:0"], ["--listen", "127.0.0.1"]):
        result = subprocess.run([os.environ["TELVARO_BIN"], "serve", *args], capture_output=True,
                                text=True, timeout=10, stdin=subprocess.DEVNULL)
        assert result.returncode == 64, (args, result.stderr)
        assert "telvaro: " in result.stderr


def test_image_names_never_leave_the_image_directory(devsim, console, images, tmp_path):
    outside = tmp_path / "secret.hex"
    outside.write_bytes((images / "firmware.hex").read_bytes())
    (images / "link.hex").symlink_to(outside)
    (images / "inside.hex").symlink_to(images / "firmware.hex")
    # A sibling directory whose name begins with the image directory's own.
    sibling = images.parent / (images.name + "2")
    sibling.mkdir()
    (sibling / "other.hex").write_bytes((images / "firmware.hex").read_bytes())
    (images / "sibling.hex").symlink_to(sibling / "other.hex")
    sim = devsim()
    c = console([sim.port], "--image-dir", images)
    cases = [("../secret.hex", 400, "badImageName"), ("..", 400, "badImageName"),
             ("sub/../firmware.hex", 400, "badImageName"), (".hidden", 400, "badImageName"),
             ("link.hex", 403, "outsideImageDir"), ("sibling.hex", 403, "outsideImageDir"),
             ("missing.hex", 404, "noImage")]
    for name, status, kind in cases:
        reply = c.get("/api/image?file=" + name)
        assert (reply.status, reply.json()["error"]) == (status, kind), name
        program = c.post("/api/program", {"ports": [sim.port], "flash": {"file": name}})
        assert (program.status, program.json()["error"]) == (status, kind), name
    assert c.get("/api/image?file=inside.hex").status == 200
    listed = c.get("/api/images").json()["files"]
    assert "link.hex" not in listed and "sibling.hex" not in listed


def test_a_port_the_console_does_not_serve_is_refused(devsim, console):
    c = console([devsim().port])
    for port in ("/etc/passwd", "/dev/null"):
        reply = c.post("/api/info", {"port": port, "address": 5})
        assert reply.status == 403 and reply.json()["error"] == "portNotServed"


def test_an_oversized_upload_is_refused_before_its_body_is_read(devsim, console):
    c = console([devsim().port], "--max-upload", 4096)
    with socket.create_connection((c.host, c.port), timeout=10) as s:
        s.sendall((f"POST /api/uploads?name=big.bin HTTP/1.1\r\nHost: {c.host}:{c.port}\r\n"
                   "Content-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n")
                  .encode())
        started = time.monotonic()
        answer = b""
        while b'"status"' not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        answer = answer.decode(errors="replace")
        assert time.monotonic() - started < 5
    assert answer.startswith("HTTP/1.1 413") and '"error":"tooLarge"' in answer
    small = c.post("/api/uploads?name=x.bin", b"\x01" * 5000, content_type="application/octet-stream")
    assert small.status == 413
    # The limit itself is allowed, one byte more is not.
    for size, status in ((4096, 201), (4097, 413)):
        reply = c.post("/api/uploads?name=x.bin", b"\x01" * size,
                       content_type="application/octet-stream")
        assert reply.status == status, (size, reply)


def test_bad_requests_are_named(devsim, console):
    sim = devsim()
    c = console([sim.port])
    cases = [("/api/info", {"port": sim.port, "address": 254}, "badRequest"),
             ("/api/info", {"port": sim.port}, "badRequest"),
             ("/api/scan", {"port": sim.port, "from": 9, "to": 3}, "badRequest"),
             ("/api/program", {"ports": [sim.port]}, "badRequest"),
             ("/api/program", {"ports": [sim.port], "flash": {"upload": "u99"}}, "noUpload"),
             ("/api/program", {"ports": [sim.port], "flash": {"file": "x.hex"}}, "noImageDir")]
    for path, body, kind in cases:
        reply = c.post(path, body)
        assert reply.status in (400, 404) and reply.json()["error"] == kind, (body, reply)
    broken = c.post("/api/info", b"{not json", content_type="application/json")
    assert broken.status == 400 and broken.json()["error"] == "badRequest"
    for job in ("999", "9" * 30):
        assert c.get(f"/api/jobs/{job}").json()["error"] == "noJob"


def test_a_port_that_does_not_open_is_named_by_its_open_error(console, images, tmp_path):
    absent = str(tmp_path / "no-such-port")
    c = console([absent], "--image-dir", images)
    info = c.post("/api/info", {"port": absent, "address": 5})
    assert info.status == 502 and info.json()["error"] == "portNotFound"
    assert info.json()["message"] == absent + ": no such port"
    job = start_program(c, {"ports": [absent], "flash": {"file": "firmware.bin"}})
    device = c.wait_job(job)["result"]["devices"][0]
    assert device["error"] == "portNotFound"
    assert device["left"] == "the port did not open: nothing was sent"


def serial_of(sim):
    return int.from_bytes(sim.eeprom()[0x10:0x14], "little")


def test_the_console_never_hands_out_a_serial_number_twice_nor_past_the_cap(devsim, console,
                                                                           images):
    sims = [devsim(), devsim()]
    c = console([s.port for s in sims], "--image-dir", images)
    assert c.get("/api/serial").json()["next"] is None
    body = {"ports": [sims[0].port], "flash": {"file": "firmware.bin"}, "serialAt": "0x10:4"}
    assert c.wait_job(start_program(c, {**body, "serial": 5000}))["state"] == "done"
    assert c.get("/api/serial").json()["next"] == 5001
    # The same first number again (a second window, a second API client): refused.
    again = c.post("/api/program", {**body, "ports": [sims[1].port], "serial": 5000})
    assert (again.status, again.json()["error"]) == (409, "serialUsed"), again
    following = start_program(c, {**body, "ports": [sims[1].port], "serial": True})
    assert c.wait_job(following)["result"]["nextSerial"] == 5002
    # Past 2^63-1 or past the bytes of the spot: refused, nothing spent, nothing wraps.
    for first, spot in ((2**63 - 1, "0x10:8"), (2**64 - 1, "0x10:8"), (2**32, "0x10:4")):
        both = [s.port for s in sims]
        reply = c.post("/api/program", {**body, "ports": both, "serial": first, "serialAt": spot})
        assert reply.status in (400, 409), (first, reply)
        assert reply.json()["error"] in ("serialTooLarge", "badRequest"), (first, reply)
    assert c.get("/api/serial").json()["next"] == 5002
    # The operator may restart the sequence, on purpose only.
    restarted = start_program(c, {**body, "serial": 5000, "restartSerial": True})
    assert c.wait_job(restarted)["state"] == "done"
    assert c.get("/api/serial").json()["next"] == 5001
    assert [serial_of(s) for s in sims] == [5000, 5001]  # (stops the simulators)


def test_the_tool_and_the_console_on_one_serial_file_never_repeat_a_number(
        devsim, console, images, tmp_path):
    numbers = tmp_path / "serial.next"
    numbers.write_text("100\n")
    slow = [devsim("--pace-us", 2000), devsim("--pace-us", 2000)]
    quick = [devsim(), devsim()]
    last = devsim()
    c = console([s.port for s in slow + [last]], "--image-dir", images, "--serial-file", numbers)
    assert c.get("/api/serial").json() == {"next": 100, "file": str(numbers), "max": 2**63 - 1}
    job = start_program(c, {"ports": [s.port for s in slow], "flash": {"file": "big.bin"},
                            "serial": True, "serialAt": "0x10:4", "leave": "work"})
    # While the console writes its two devices, the tool numbers two others.
    tool = [_program("TELVARO_BIN")]
    for sim in quick:
        tool += ["--port", sim.port]
    tool += ["program", "--flash", str(images / "firmware.bin"), "--serial-at", "0x10:4",
             "--serial-file", str(numbers)]
    ran = subprocess.run(tool, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert c.get(f"/api/jobs/{job}").json()["state"] == "running"
    c.delete(f"/api/jobs/{job}")
    c.wait_job(job)
    # The page asks for the next number: the one after the tool's.
    assert c.get("/api/serial").json()["next"] == 104
    after = start_program(c, {"ports": [last.port], "flash": {"file": "firmware.bin"},
                              "serial": True, "serialAt": "0x10:4"})
    assert c.wait_job(after)["state"] == "done"
    # The console's stopped devices got their numbers spent (and left in work mode).
    spent = [line["serial"] for line in c.get("/api/production").json()["record"]]
    assert sorted(spent) == [100, 101, 104]
    assert [serial_of(s) for s in quick + [last]] == [102, 103, 104]
    assert numbers.read_text() == "105\n"


# --- bounded bodies and clients --------------------------------------------------------

def raw(c, head, source=None):
    """A socket to the console that has sent `head` (the request line and headers)."""
    s = socket.create_connection((c.host, c.port), timeout=10,
                                 source_address=(source, 0) if source else None)
    s.sendall(head.encode())
    return s


def answer_of(s, within):
    """The console's answer on s, or what came of it by `within` seconds."""
    s.settimeout(within)
    answer = b""
    try:
        while b'"status"' not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return answer.decode(errors="replace")


def test_a_body_is_cut_at_its_limit_however_it_is_framed(devsim, console):
    sim = devsim("--address", 5)
    c = console([sim.port], "--max-upload", 4096)
    head = (f"POST /api/uploads?name=big.bin HTTP/1.1\r\nHost: {c.host}:{c.port}\r\n"
            "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
    with raw(c, head) as s:
        started = time.monotonic()
        for _ in range(8):  # 8 KiB, never ended: the limit is found as it arrives
            s.sendall(b"400\r\n" + b"\x55" * 1024 + b"\r\n")
        answer = answer_of(s, 5)
        assert time.monotonic() - started < 5
    assert answer.startswith("HTTP/1.1 413") and '"error":"tooLarge"' in answer, answer
    assert c.get("/api/image?upload=u1").json()["error"] == "noUpload"
    # Within the limit a chunked body is read as any other.
    body = json.dumps({"port": sim.port, "address": 5}).encode()
    with raw(c, f"POST /api/info HTTP/1.1\r\nHost: {c.host}:{c.port}\r\n"
                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") as s:
        for part in (body[:10], body[10:]):
            s.sendall(b"%x\r\n%s\r\n" % (len(part), part))
        s.sendall(b"0\r\n\r\n")
        answer = answer_of(s, 10)
    assert answer.startswith("HTTP/1.1 200") and '"length":40' in answer, answer
    # A length with leading zeros is judged by its value.
    padded = c.request("POST", "/api/info", body,
                       headers={"Content-Length": "0" * 20 + str(len(body))})
    assert padded.status == 200, padded
    for length, kind in (("12x", "badRequest"), ("0" * 20 + "5000", "tooLarge")):
        reply = c.request("POST", "/api/info", b"{}", headers={"Content-Length": length})
        assert reply.json()["error"] == kind, (length, reply)
    with raw(c, f"POST /api/info HTTP/1.1\r\nHost: {c.host}:{c.port}\r\n"
                "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n") as s:
        answer = answer_of(s, 3)
    assert answer.startswith("HTTP/1.1 400") and '"error":"badRequest"' in answer, answer


def test_a_post_without_a_body_is_answered_at_once(devsim, console):
    c = console([devsim().port])
    # Neither Content-Length nor chunked: no body, whatever stays open after the head.
    with raw(c, f"POST /api/jobs/999/cancel HTTP/1.1\r\nHost: {c.host}:{c.port}\r\n\r\n") as s:
        answer = answer_of(s, 3)
    assert answer.startswith("HTTP/1.1 404") and '"error":"noJob"' in answer, answer


def test_uploads_are_bounded_in_count_and_bytes_and_removed_at_exit(devsim, console, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    c = console([devsim().port], "--max-upload", 4096, env={"TMPDIR": str(temporary)})

    def upload(size):
        reply = c.post("/api/uploads?name=x.bin", b"\x01" * size,
                       content_type="application/octet-stream")
        assert reply.status in (201, 422), reply
        return reply.json()["upload"]

    def kept(upload_id):
        return c.get(f"/api/image?upload={upload_id}&format=bin").status == 200

    small = [upload(16) for _ in range(17)]
    assert not kept(small[0]) and all(kept(u) for u in small[1:])
    large = [upload(4000) for _ in range(5)]  # four times --max-upload at most
    assert not kept(large[0]) and all(kept(u) for u in large[1:])
    stored = [p for d in temporary.iterdir() for p in d.iterdir()]
    assert 0 < len(stored) <= 16
    c.stop()
    assert list(temporary.iterdir()) == []


def test_an_image_error_names_the_upload_never_where_the_console_keeps_it(devsim, console,
                                                                         tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    c = console([devsim().port], env={"TMPDIR": str(temporary)})
    bad = c.post("/api/uploads?name=bad.hex", b":10000000ZZ\n",
                 content_type="application/octet-stream")
    assert bad.status == 422, bad
    message = bad.json()["message"]
    assert str(temporary) not in message and "telvaro-serve" not in message, message
    assert "bad.hex" in message


def slow_clients(c, source, count):
    """`count` sockets from `source` that send a request's head one byte every 4 s."""
    sockets = []
    for _ in range(count):
        try:
            sockets.append(raw(c, "G", source=source))
        except OSError:
            pass
    return sockets


def test_slow_clients_cannot_starve_the_technician(devsim, console):
    c = console([devsim().port])
    attackers = slow_clients(c, "127.0.0.2", 24)
    refused = 0
    started = time.monotonic()
    try:
        while time.monotonic() - started < 13:
            asked = time.monotonic()
            reply = c.get("/api/config", timeout=5)
            assert reply.status == 200 and time.monotonic() - asked < 5
            for s in list(attackers):
                # Refused at once (503), or cut at the head's deadline: the console has
                # answered or closed.
                ended = bool(select.select([s], [], [], 0)[0])
                if not ended:
                    try:
                        s.send(b"E")
                    except OSError:
                        ended = True
                if ended:
                    attackers.remove(s)
                    s.close()
                    refused += 1
            time.sleep(4)
    finally:
        for s in attackers:
            s.close()
    # At most 8 of them were served at once, and none of those past the head's deadline.
    assert refused == 24, refused


def test_event_streams_are_bounded_per_client_address(devsim, console):
    sim = devsim("--address", 200)
    c = console([sim.port])
    job = c.post("/api/scan", {"port": sim.port, "from": 0, "to": 199, "timeoutMs": 500}).json()
    streams = []
    try:
        for i in range(5):
            connection = http.client.HTTPConnection(c.host, c.port, timeout=10,
                                                    source_address=("127.0.0.2", 0))
            connection.request("GET", f"/api/jobs/{job['job']}/events",
                               headers={"Host": f"{c.host}:{c.port}"})
            response = connection.getresponse()
            streams.append(connection)
            if i < 4:
                assert response.status == 200
            else:
                assert response.status == 503
                assert json.loads(response.read())["error"] == "tooManyStreams"
        # The technician's own stream still opens.
        name, data = next(c.events(job["job"], until="progress"))
        assert name == "progress" and data["port"] == sim.port
    finally:
        for connection in streams:
            connection.close()
        c.delete(f"/api/jobs/{job['job']}")
    assert c.wait_job(job["job"], timeout=10)["state"] == "cancelled"


def test_job_ids_differ_across_restarts_and_running_jobs_are_listed(devsim, console):
    sim = devsim("--address", 200)
    first = console([sim.port])
    job = first.post("/api/scan", {"port": sim.port, "from": 0, "to": 199,
                                   "timeoutMs": 500}).json()["job"]
    running = first.get("/api/jobs?state=running").json()
    assert [(j["id"], j["ports"], j["state"]) for j in running] == [(job, [sim.port], "running")]
    assert first.get("/api/jobs?state=bogus").json()["error"] == "badRequest"
    first.stop()
    second = console([sim.port])
    assert second.get("/api/jobs?state=running").json() == []
    again = second.post("/api/scan", {"port": sim.port, "from": 0, "to": 0}).json()["job"]
    assert again != job
    assert second.get(f"/api/jobs/{job}").json()["error"] == "noJob"
    assert second.wait_job(again)["state"] == "done"


def test_on_port_80_a_host_without_the_port_is_the_consoles(devsim, console):
    host = "127.35.%d.%d" % (random.randrange(1, 255), random.randrange(1, 255))
    try:
        c = console([devsim().port], host=host, listen_port=80)
    except RuntimeError as error:
        pytest.skip("port 80 cannot be bound here: " + str(error))
    token = {"X-Telvaro-Token": c.printed_token}
    for name in (host, f"{host}:80"):
        assert c.get("/api/config", headers={"Host": name, **token}).status == 200, name
    for name in ("127.0.0.1", f"{host}:8080", "localhost"):
        assert c.get("/api/config", headers={"Host": name, **token}).status == 403, name
    origin = c.post("/api/scan", {"port": "x"}, headers={"Host": host, "Origin": f"http://{host}",
                                                         **token})
    assert origin.json()["error"] == "portNotServed"


def test_sigterm_ends_the_console_promptly_whatever_its_clients_do(devsim, console):
    sim = devsim("--address", 200)
    c = console([sim.port])
    job = c.post("/api/scan", {"port": sim.port, "from": 0, "to": 199, "timeoutMs": 500}).json()
    stream = c.events(job["job"], until="never")
    next(stream)
    slow = slow_clients(c, "127.0.0.1", 3)
    started = time.monotonic()
    log = c.stop(signal.SIGTERM)
    took = time.monotonic() - started
    for s in slow:
        s.close()
    stream.close()
    assert "telvaro serve: stopped" in log
    assert "stopping 1 running job(s)" in log
    assert took < 5, took
