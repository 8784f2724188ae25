"""Images in every form program() takes: a HEX or S-record file is read for its records,
never written as its text; runs with gaps land byte-exact."""

import pytest

import telvaro

PAGE, PAGES = 32, 8
LOW = bytes((i * 7 + 1) & 0xFF for i in range(20))
HIGH = bytes((i * 11 + 5) & 0xFF for i in range(40))
HIGH_AT = 3 * PAGE + 5  # across pages 3 and 4; pages 1 and 2 untouched


def _record(kind, address, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


def _intel_hex(runs):
    text = "".join(_record(0, address + i, data[i:i + 16])
                   for address, data in runs for i in range(0, len(data), 16))
    return text + ":00000001FF\n"


def _srecord(runs):
    def line(kind, address, data):
        body = bytes([len(data) + 3, address >> 8, address & 0xFF]) + data
        return f"S{kind}" + (body + bytes([~sum(body) & 0xFF])).hex().upper() + "\n"
    return (line(0, 0, b"HDR") + "".join(line(1, address + i, data[i:i + 16])
                                         for address, data in runs
                                         for i in range(0, len(data), 16)) + line(9, 0, b""))


def _expected(runs):
    flash = bytearray(b"\xff" * PAGE * PAGES)
    for address, data in runs:
        flash[address:address + len(data)] = data
    return bytes(flash)


RUNS = [(4, LOW), (HIGH_AT, HIGH)]


@pytest.mark.parametrize("form", ["hex", "hex-lower-crlf", "srec", "runs"])
def test_an_image_file_or_runs_land_byte_exact_and_untouched_pages_are_not_written(
        devsim, tmp_path, form):
    sim = devsim("--address", 7, "--page-size", PAGE, "--pages", PAGES)
    if form == "runs":
        flash = list(RUNS)
    else:
        text = _srecord(RUNS) if form == "srec" else _intel_hex(RUNS)
        if form == "hex-lower-crlf":
            text = text.lower().replace("\n", "\r\n")
        flash = tmp_path / "firmware.image"  # told by its content, not its name
        flash.write_text(text)
    with telvaro.Line(sim.port) as line:
        line.program(flash=flash, address=7)
        assert line.last_result.pages_written == 3
    assert sim.flash() == _expected(RUNS)


def test_a_files_text_is_never_written_as_its_image(devsim, tmp_path):
    sim = devsim("--address", 7, "--page-size", PAGE, "--pages", PAGES)
    (tmp_path / "firmware.hex").write_text(_intel_hex(RUNS))
    (tmp_path / "firmware.s19").write_text(_srecord(RUNS))
    (tmp_path / "notes.txt").write_text("serial=0042\n")
    text = _intel_hex(RUNS)
    (tmp_path / "broken.hex").write_text(text[:9] + "FF" + text[11:])  # checksum now wrong
    hex_text = (tmp_path / "firmware.hex").read_bytes()
    cases = [
        (dict(flash=tmp_path / "firmware.hex", format="bin"),
         "Intel HEX text read as binary would write the file's text"),
        (dict(flash=tmp_path / "firmware.s19", format="bin"),
         "S-record text read as binary"),
        (dict(flash=hex_text), "these bytes are Intel HEX text, not an image"),
        (dict(flash=tmp_path / "notes.txt"),
         "text, but neither Intel HEX (':' records) nor S-record ('S0'..'S9' records); "
         "give format='bin' to write it as raw binary"),
        (dict(flash=tmp_path / "broken.hex"), "not a valid Intel HEX image"),
        (dict(flash=tmp_path / "firmware.hex", format="srec"), "not a valid S-record image"),
        (dict(flash=tmp_path / "firmware.hex", format="elf"), "format 'elf' is not one of"),
        (dict(flash=[(-1, b"x")]), "a run's address"),
    ]
    with telvaro.Line(sim.port) as line:
        for images, message in cases:
            with pytest.raises(ValueError) as raised:
                line.program(address=7, **images)
            assert message in str(raised.value)
        # Plain text is written as given when asked for, and a serial number's bytes
        # are no record text.
        line.program(flash=tmp_path / "notes.txt", format="bin", address=7)
        line.write_eeprom(7, b"S1234567")
    assert sim.flash()[:12] == b"serial=0042\n"
    assert sim.eeprom()[:8] == b"S1234567"


def test_read_image_gives_the_runs_of_each_format(tmp_path):
    (tmp_path / "a.hex").write_text(_intel_hex(RUNS))
    (tmp_path / "a.srec").write_text(_srecord(RUNS))
    (tmp_path / "a.bin").write_bytes(b"\x00\x01\x02")
    assert telvaro.read_image(tmp_path / "a.hex") == RUNS
    assert telvaro.read_image(str(tmp_path / "a.srec"), format="srec") == RUNS
    assert telvaro.read_image(tmp_path / "a.bin") == [(0, b"\x00\x01\x02")]
