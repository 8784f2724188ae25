"""One table of bus cases, each run through the tool (`program --json`), the console's API
and the Python package (ctypes over the C interface, so C too) against its own simulated
device: every face must name the case by the same token, the tool and the console with the
exit status the manual's OUTCOMES table gives it, and leave the device alike."""

import json
import os
import re
import subprocess

import pytest
from conftest import _program

# (name, devsim options, line options, tool options, console request, token)
CASES = [
    ("silent device", ["--fault", "silent"], [], [], {}, "noReply"),
    ("device waiting in its loader", ["--loader"], [], [], {}, "loaderOccupied"),
    ("nothing waiting to resume", [], [], ["--resume"], {"entry": "resume"}, "noLoader"),
    ("DTR on a pseudo-terminal", [], [], ["--dtr"], {"entry": "dtr"}, "dtrFailed"),
    # The line's own echo read as a reply: a reply announcing the request's length, named as
    # too long (with the echo hint), not as a second device.
    ("echo without --echo", ["--echo"], [], [], {}, "replyTooLong"),
    ("--echo on a line that gives nothing back", ["--fault", "silent"], ["--echo"], [], {},
     "noEcho"),
    ("--echo on a line that answers without echo", [], ["--echo"], [], {}, "collision"),
    ("wrong hop", ["--hops", "9"], [], ["--via", "8", "--address", "5"],
     {"via": [8], "entry": "address", "address": 5}, "noReply"),
    ("page too long for the path", ["--hops", "9", "--page-size", "452"], [],
     ["--via", "9", "--address", "5"],
     {"via": [9], "entry": "address", "address": 5}, "pageTooLong"),
    ("refused by the information check", [], [], ["--require-info", "0=ffff"],
     {"requireInfo": ["0=ffff"]}, "wrongDevice"),
    # The third request (after the information query at 255 and the loader check at 254)
    # is command 7: its echo garbled, as another device sending at once leaves it.
    ("collision on command 7", ["--collide-echo", "3"], ["--echo"], [], {}, "collision"),
    ("two devices at one address answering together", ["--fault", "double"], [], [], {},
     "severalDevices"),
    ("a late answer to the information query", ["--fault", "late:3"], [], [], {},
     "severalDevices"),
    ("a late acknowledgement of command 7", ["--fault", "late:7"], [], [], {}, "noReply"),
    ("every page reply dropped", ["--fault", "silent:9"], [], [], {}, "noReply"),
]


def manual_outcomes():
    """token -> (exit, HTTP) from the manual's OUTCOMES table."""
    path = os.path.join(os.environ["VTX_SOURCE_DIR"], "man", "telvaro.1.scd")
    text = open(path, encoding="utf-8").read()
    section = text.split("# OUTCOMES", 1)[1].split("\n# ", 1)[0]
    rows = re.findall(r"^\|  (\w+)\n:  (\d+)\n:  (\d+)\n", section, re.M)
    return {token: (int(exit_status), int(http)) for token, exit_status, http in rows}


def tool_program(devsim, image, sim_args, line, tool_args, token, exit_status):
    """Runs the case through the tool; checks its token and status; the device's flash."""
    sim = devsim(*sim_args)
    ran = subprocess.run([_program("TELVARO_BIN"), "--port", sim.port, *line, "--json",
                          "program", "--flash", str(image), *tool_args],
                         capture_output=True, text=True, timeout=120)
    tool = json.loads(ran.stdout)
    assert (tool["error"], tool["status"], ran.returncode) == (token, exit_status, exit_status), \
        ran.stderr
    return sim.flash()


@pytest.mark.parametrize("name, sim_args, line, tool_args, request_extra, token", CASES,
                         ids=[case[0] for case in CASES])
def test_both_faces_name_a_bus_case_alike(devsim, console, images, name, sim_args, line,
                                          tool_args, request_extra, token):
    exit_status, _ = manual_outcomes()[token]
    image = images / "firmware.bin"

    tool_flash = tool_program(devsim, image, sim_args, line, tool_args, token, exit_status)

    sim = devsim(*sim_args)
    c = console([sim.port], "--image-dir", images, line=line)
    reply = c.post("/api/program", {"ports": [sim.port], "flash": {"file": "firmware.bin"},
                                    **request_extra})
    assert reply.status == 202, reply
    device = c.wait_job(reply.json()["job"], timeout=120)["result"]["devices"][0]
    assert (device["error"], device["status"]) == (token, exit_status), device["message"]
    assert sim.flash() == tool_flash, "the two faces left the device differently"


# The tool's options of a case as the Python package's keywords: (for Line, for
# Line.program, with the option's value). An option the package has no form for names
# why here; a case with an option in neither is a gap in this table.
LINE_OPTIONS = {"--echo": ("echo", None)}
PROGRAM_OPTIONS = {"--resume": ("resume", None), "--dtr": ("dtr", None),
                   "--via": ("via", lambda value: [int(value)]),
                   "--address": ("address", int)}
NO_LIBRARY_FORM = {
    "--require-info": "the C interface takes no information check: that check is the "
                      "station's",
}
# Rows where the library names the case otherwise than the tool: a fault left open.
LIBRARY_DIFFERS = {}


def python_package():
    """The telvaro package over the build's library (ctest names both)."""
    if os.environ.get("VTX_SANITIZED"):
        pytest.skip("the library is instrumented: Python cannot load it")
    import telvaro
    return telvaro


def library_keywords(options, known):
    """The keywords of a list of tool options (flags, or options with one value)."""
    keywords, rest = {}, list(options)
    while rest:
        option = rest.pop(0)
        if option in NO_LIBRARY_FORM:
            pytest.skip(f"{option}: {NO_LIBRARY_FORM[option]}")
        if option not in known:
            pytest.fail(f"{option} has no form in the Python package's keywords here")
        keyword, convert = known[option]
        keywords[keyword] = True if convert is None else convert(rest.pop(0))
    return keywords


@pytest.mark.parametrize("name, sim_args, line, tool_args, token",
                         [pytest.param(*case[:4], case[5], id=case[0],
                                       marks=[pytest.mark.xfail(reason=LIBRARY_DIFFERS[case[0]],
                                                                strict=True)]
                                       if case[0] in LIBRARY_DIFFERS else [])
                          for case in CASES])
def test_the_library_names_a_bus_case_as_the_tool_does(devsim, images, name, sim_args, line,
                                                       tool_args, token):
    telvaro = python_package()
    line_keywords = library_keywords(line, LINE_OPTIONS)
    program_keywords = library_keywords(tool_args, PROGRAM_OPTIONS)
    exit_status, _ = manual_outcomes()[token]
    image = images / "firmware.bin"
    tool_flash = tool_program(devsim, image, sim_args, line, tool_args, token, exit_status)

    sim = devsim(*sim_args)
    with pytest.raises(telvaro.Error) as raised:
        with telvaro.Line(sim.port, **line_keywords) as python_line:
            python_line.program(flash=str(image), **program_keywords)
    assert raised.value.token == token, str(raised.value)
    assert sim.flash() == tool_flash, "the tool and the library left the device differently"


QUERIES = [
    ("echo without --echo", ["--echo"], [], "replyTooLong", "give --echo"),
    ("silent device", ["--fault", "silent"], [], "noReply", "did not answer"),
    ("--echo on a line that gives nothing back", ["--fault", "silent"], ["--echo"], "noEcho",
     "leave out --echo"),
]


@pytest.mark.parametrize("name, sim_args, line, token, hint", QUERIES,
                         ids=[case[0] for case in QUERIES])
def test_both_faces_answer_a_failed_query_alike(devsim, console, name, sim_args, line, token,
                                                hint):
    exit_status, http = manual_outcomes()[token]
    sim = devsim(*sim_args)
    ran = subprocess.run([_program("TELVARO_BIN"), "--port", sim.port, *line, "--json", "info",
                          "5"], capture_output=True, text=True, timeout=60)
    tool = json.loads(ran.stdout)
    assert (tool["error"], tool["status"], ran.returncode) == (token, exit_status, exit_status)
    assert hint in tool["message"]
    c = console([sim.port], line=line)
    reply = c.post("/api/info", {"port": sim.port, "address": 5})
    assert reply.status == http, reply
    answer = reply.json()
    assert (answer["error"], answer["status"]) == (token, exit_status)
    assert hint in answer["message"]


@pytest.mark.parametrize("name, sim_args, line, token, hint", QUERIES,
                         ids=[case[0] for case in QUERIES])
def test_the_library_answers_a_failed_query_as_the_tool_does(devsim, name, sim_args, line,
                                                             token, hint):
    telvaro = python_package()
    sim = devsim(*sim_args)
    with pytest.raises(telvaro.Error) as raised:
        with telvaro.Line(sim.port, **library_keywords(line, LINE_OPTIONS)) as python_line:
            python_line.info(5)
    assert raised.value.token == token, str(raised.value)


SCANS = [
    ("two devices at one address", ["--fault", "double"], "twice"),
    ("spoiled answers", ["--fault", "checksum:3"], "spoiled"),
    ("a plain device", [], "devices"),
]


@pytest.mark.parametrize("name, sim_args, listed", SCANS, ids=[case[0] for case in SCANS])
def test_both_faces_scan_alike(devsim, console, name, sim_args, listed):
    keys = ("devices", "unconfirmed", "spoiled", "twice", "complete")
    sim = devsim("--address", 9, *sim_args)
    ran = subprocess.run([_program("TELVARO_BIN"), "--port", sim.port, "--json", "scan",
                          "--from", "8", "--to", "10", "--timeout", "100"],
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    tool = json.loads(ran.stdout)
    assert tool[listed] == [9], tool
    c = console([sim.port])
    reply = c.post("/api/scan", {"port": sim.port, "from": 8, "to": 10, "timeoutMs": 100})
    assert reply.status == 202, reply
    result = c.wait_job(reply.json()["job"], timeout=60)["result"]
    assert {key: result[key] for key in keys} == {key: tool[key] for key in keys}
