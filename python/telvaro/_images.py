"""Memory images for program(): bytes, runs, or a file in Intel HEX, S-record or raw
binary, always as runs [(address, bytes), ...]. A file's text is never taken for its
image: Intel HEX is read by Debian's python3-intelhex, S-records here, and a file that
reads as text but holds neither is refused, as the telvaro tool refuses it."""

import io
import os
import re
import stat

FORMATS = ("auto", "hex", "srec", "bin")

# The largest memories the protocol can describe: 65535 pages of 65535 bytes; EEPROM.
LARGEST_FLASH = 65535 * 65535
LARGEST_EEPROM = 65535
# A text record spends at most 16 characters per byte it gives.
_TEXT_PER_BYTE = 16
_HEAD = 65536
_BOM = b"\xef\xbb\xbf"

# A whole first line of records: the marker, then hex digits only.
_HEX_LINE = re.compile(rb":(?:[0-9A-Fa-f]{2}){5,}$")
_SREC_LINE = re.compile(rb"[Ss][0-9](?:[0-9A-Fa-f]{2}){4,}$")


def _looks_like_text(head):
    """No NUL and no control character but white space (as the tool judges)."""
    return all(c >= 0x20 and c != 0x7F or c in b"\t\n\v\f\r" for c in head[:_HEAD])


def _text_start(content):
    at = 3 if content.startswith(_BOM) else 0
    while at < len(content) and content[at] in b" \t\n\v\f\r":
        at += 1
    return at


def _detect(content):
    """"hex", "srec", "text" (neither) or "bin", from the first characters, as the tool
    detects them."""
    at = _text_start(content)
    if content[at:at + 1] == b":":
        return "hex"
    if content[at:at + 1] in (b"S", b"s") and content[at + 1:at + 2].isdigit():
        return "srec"
    return "text" if _looks_like_text(content) else "bin"


def _record_text(content):
    """"Intel HEX" or "S-record" when content is text whose first line is a whole record
    of that format, else None: what must not be written as its own image."""
    if not _looks_like_text(content):
        return None
    at = _text_start(content)
    first = content[at:].split(b"\n", 1)[0].rstrip(b"\r")
    # The first record's own count agrees with its length.
    if _HEX_LINE.match(first) and len(first) == 11 + 2 * int(first[1:3], 16):
        return "Intel HEX"
    if _SREC_LINE.match(first) and len(first) == 4 + 2 * int(first[2:4], 16):
        return "S-record"
    return None


def _read_file(path, what, largest):
    """The content of the regular file at path, refused before it is read when it is
    larger than any memory could take (text: 16 characters per byte)."""
    name = os.fsdecode(path)
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{what}: {name}: not a regular file")
    if info.st_size > largest * _TEXT_PER_BYTE:
        raise ValueError(f"{what}: {name}: larger than any device's memory")
    limit = largest * _TEXT_PER_BYTE
    chunks, size = [], 0
    with open(path, "rb") as f:
        while size <= limit:  # a file that grows past the limit is not read on
            chunk = f.read(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    if size > limit:
        raise ValueError(f"{what}: {name}: larger than any device's memory")
    return b"".join(chunks)


def _hex_runs(content, where):
    try:
        from intelhex import IntelHex
    except ImportError:
        raise ValueError(f"{where}: reading Intel HEX needs the intelhex module "
                         "(Debian: python3-intelhex)") from None
    image = IntelHex()
    try:
        text = content[3:] if content.startswith(_BOM) else content
        image.loadhex(io.StringIO(text.decode("ascii")))
    except UnicodeDecodeError:
        raise ValueError(f"{where}: not a valid Intel HEX image: not ASCII text") from None
    except Exception as error:  # intelhex's HexReaderError family
        raise ValueError(f"{where}: not a valid Intel HEX image: {error}") from None
    return [(start, image.tobinstr(start, end - 1)) for start, end in image.segments()]


def _srec_runs(content, where):
    runs = []
    lines = content[3:] if content.startswith(_BOM) else content
    for number, line in enumerate(lines.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        bad = f"{where}: not a valid S-record image: line {number}"
        if len(line) < 4 or line[:1] not in b"Ss" or not line[1:2].isdigit():
            raise ValueError(f"{bad}: not a record")
        try:
            record = bytes.fromhex(line[2:].decode("ascii"))
        except ValueError:
            raise ValueError(f"{bad}: not hex digits") from None
        if not record or record[0] != len(record) - 1:
            raise ValueError(f"{bad}: its count does not match its length")
        if sum(record) & 0xFF != 0xFF:
            raise ValueError(f"{bad}: checksum mismatch")
        kind = line[1] - ord("0")
        if kind in (1, 2, 3):
            width = kind + 1
            if len(record) < 2 + width:
                raise ValueError(f"{bad}: too short for its address")
            address = int.from_bytes(record[1:1 + width], "big")
            data = record[1 + width:-1]
            if runs and runs[-1][0] + len(runs[-1][1]) == address:
                runs[-1] = (runs[-1][0], runs[-1][1] + data)
            elif data:
                runs.append((address, bytes(data)))
        elif kind in (7, 8, 9):
            break
    return runs


def _as_runs(value, what):
    """A list of (address, bytes) pairs, as given."""
    runs = []
    for run in value:
        if not isinstance(run, tuple) or len(run) != 2:
            raise TypeError(f"{what}: runs are (address, bytes) pairs, not {run!r}")
        address, data = run
        if isinstance(address, bool) or not isinstance(address, int) or address < 0:
            raise ValueError(f"{what}: a run's address must be an int from 0, not {address!r}")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"{what}: a run's data must be bytes, not {type(data).__name__}")
        runs.append((address, bytes(data)))
    return runs


def _bytes_runs(data, what):
    """Image bytes from address 0: refused when they are the text of a HEX or S-record
    file (the file's own text would be written)."""
    kind = _record_text(data)
    if kind:
        raise ValueError(f"{what}: these bytes are {kind} text, not an image: give the "
                         f"file's path (format='auto' reads it), or telvaro.read_image()")
    return [(0, data)] if data else []


def read_image(source, format="auto", what="image", largest=LARGEST_FLASH):
    """The runs [(address, bytes), ...] of an image: source is bytes (from address 0),
    a list of (address, bytes) runs, or the path of a file read as format: "auto" (by
    its first characters, as the telvaro tool reads it), "hex", "srec" or "bin".
    ValueError names the file and the cause; a file that reads as text but holds no
    records, and HEX or S-record text read as binary, are refused."""
    if format not in FORMATS:
        raise ValueError(f"{what}: format {format!r} is not one of {', '.join(FORMATS)}")
    if isinstance(source, (bytes, bytearray, memoryview)):
        runs = _bytes_runs(bytes(source), what)
    elif isinstance(source, list):
        runs = _as_runs(source, what)
    elif isinstance(source, (str, os.PathLike)):
        runs = _file_runs(source, format, what, largest)
    else:
        raise TypeError(f"{what}: bytes, a list of (address, bytes) runs or the path of an "
                        f"image file, not {type(source).__name__}")
    runs = [run for run in runs if run[1]]
    if not runs:
        raise ValueError(f"{what}: the image is empty: nothing to write")
    for address, data in runs:
        if address + len(data) > largest:
            raise ValueError(f"{what}: a run reaches address {address + len(data)}: past "
                             "the largest memory a device can have")
    return runs


def _file_runs(path, format, what, largest):
    name = os.fsdecode(path)
    where = f"{what}: {name}"
    content = _read_file(path, what, largest)
    if not content:
        raise ValueError(f"{where}: holds no data: nothing to write")
    kind = _detect(content) if format == "auto" else format
    if kind == "text":
        raise ValueError(f"{where}: text, but neither Intel HEX (':' records) nor S-record "
                         "('S0'..'S9' records); give format='bin' to write it as raw binary")
    if kind == "hex":
        return _hex_runs(content, where)
    if kind == "srec":
        return _srec_runs(content, where)
    text = _record_text(content)
    if text:
        raise ValueError(f"{where}: {text} text read as binary would write the file's text; "
                         "give format='auto' to read its records")
    if len(content) > largest:
        raise ValueError(f"{where}: larger than any device's memory")
    return [(0, content)]
