"""Input files cut into blocks of whole records, and the records of a block.

A block is a byte range of one file that starts at the beginning of a line
and ends after a line feed (or at the end of the file), together with the
number of the line it starts on, counted over the whole file from 1. The
client plans the blocks; a worker reads one block and nothing else.

JSON Lines and text files are cut at line feeds, so one large file spreads
over the workers. A CSV file is never cut: a quoted field may hold line
breaks, so a line feed at a byte offset need not end a record, and each CSV
file is one block (split a large CSV into several files to spread it).

Lines end at a line feed; a carriage return before it is dropped, so LF and
CRLF files read alike. A UTF-8 byte-order mark at the start of a file is
skipped. In JSON Lines, lines holding only white space are not records.

This module imports neither Dask nor veltar_core: workers and the client
both use it.
"""
import codecs
import csv
import io
import json
import os
import re
from dataclasses import dataclass

from .errors import JobError

FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".csv": "csv", ".txt": "txt"}

_BOM = codecs.BOM_UTF8
_PLAN_CHUNK = 1 << 22
_NOT_UTF8 = "bytes that are not UTF-8"
_SURROGATE = re.compile("[\udc80-\udcff]")
_JSON_TYPES = {dict: "an object", list: "an array", int: "a number",
               float: "a number", bool: "a boolean", type(None): "null"}


@dataclass(frozen=True)
class Block:
    index: int       # position among all blocks of a job, in input order
    path: str        # absolute path, as the workers open it
    name: str        # the path as the caller gave it, for messages and output
    fmt: str         # "jsonl", "csv" or "txt"
    start: int
    end: int
    first_line: int  # number of the line the block starts on, from 1

    @property
    def size(self):
        return self.end - self.start


def input_format(path):
    """The format of an input file, from its suffix."""
    fmt = FORMATS.get(os.path.splitext(path)[1].lower())
    if fmt is None:
        raise JobError(f"{path}: unknown input format (expected one of "
                       f"{', '.join(sorted(FORMATS))})")
    return fmt


def plan_file(path, name, fmt, blocksize, first_index=0):
    """Cut one file into blocks of at least `blocksize` bytes (the last one
    may be shorter), each ending after a line feed or at the end of the
    file. Reads the file once to find the cuts and count the lines."""
    size = os.path.getsize(path)
    if fmt == "csv" or size <= blocksize:
        return [Block(first_index, path, name, fmt, 0, size, 1)]
    cuts = [(0, 0)]        # (offset, lines before the offset)
    target = blocksize
    pos = lines = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(_PLAN_CHUNK)
            if not chunk:
                break
            done = 0       # bytes of this chunk whose line feeds are counted
            while target < pos + len(chunk):
                # The block that covers byte `target - 1` ends at the first
                # line feed at or after it.
                feed = chunk.find(b"\n", max(done, target - 1 - pos))
                if feed < 0:
                    break
                lines += chunk.count(b"\n", done, feed + 1)
                done = feed + 1
                if pos + done < size:
                    cuts.append((pos + done, lines))
                target = pos + done + blocksize
            lines += chunk.count(b"\n", done)
            pos += len(chunk)
    ends = [offset for offset, _ in cuts[1:]] + [size]
    return [Block(first_index + k, path, name, fmt, offset, end, before + 1)
            for k, ((offset, before), end) in enumerate(zip(cuts, ends))]


def plan(inputs, blocksize):
    """Blocks of all inputs, in input order. `inputs` are (path, name)."""
    blocks = []
    for path, name in inputs:
        blocks += plan_file(path, name, input_format(path), blocksize, len(blocks))
    return blocks


def _read(block):
    with open(block.path, "rb") as f:
        f.seek(block.start)
        data = f.read(block.size)
    if len(data) != block.size:
        raise OSError(f"{block.name}: file changed while the job ran "
                      f"(expected {block.size} bytes at offset {block.start}, "
                      f"read {len(data)})")
    if block.start == 0 and data.startswith(_BOM):
        data = data[len(_BOM):]
    return data


def _lines(block):
    """(line number, text or None, raw text) of every line of a JSON Lines or
    text block; the text is None for a line that is not UTF-8, and the raw
    text then shows the undecodable bytes as escapes."""
    data = _read(block)
    try:
        lines = data.decode("utf-8").split("\n")
        decoded = True
    except UnicodeDecodeError:
        lines = data.split(b"\n")
        decoded = False
    if lines[-1] in ("", b""):
        lines.pop()
    number = block.first_line
    for line in lines:
        if not decoded:
            try:
                line = line.decode("utf-8")
            except UnicodeDecodeError:
                yield number, None, line.decode("utf-8", "backslashreplace")
                number += 1
                continue
        if line.endswith("\r"):
            line = line[:-1]
        yield number, line, line
        number += 1


def json_type(value):
    return _JSON_TYPES.get(type(value), type(value).__name__)


def records(block, field, meta=None):
    """The records of a block, in order, as tuples
    (line, raw, record, text, reason):
    - line: the number of the line the record starts on;
    - raw: the record as read, for the rejected records file;
    - record: the parsed record (a dict for JSON Lines, the list of fields for
      CSV, the line for text);
    - text: the value of the text field, a str;
    - reason: None for a good record, else why it is malformed (record and
      text are then None).
    A CSV header that lacks `field`, or CSV quoting that does not parse,
    makes the whole block unusable: `records` raises BlockError. For CSV,
    the header row is put in `meta["header"]` when `meta` is a dict."""
    if block.fmt == "csv":
        yield from _csv_records(block, field, meta)
        return
    loads = json.loads
    is_json = block.fmt == "jsonl"
    for number, line, raw in _lines(block):
        if line is None:
            yield number, raw, None, None, _NOT_UTF8
            continue
        if not is_json:
            yield number, raw, line, line, None
            continue
        if not line or line.isspace():
            continue
        try:
            record = loads(line)
        except ValueError as error:
            reason = f"invalid JSON: {getattr(error, 'msg', error)}"
            if hasattr(error, "colno"):
                reason += f" at column {error.colno}"
            yield number, raw, None, None, reason
            continue
        if type(record) is not dict:
            yield number, raw, None, None, f"not a JSON object but {json_type(record)}"
            continue
        text = record.get(field, _MISSING)
        if type(text) is str:
            yield number, raw, record, text, None
        elif text is _MISSING:
            yield number, raw, None, None, f"no field {field!r}"
        else:
            yield number, raw, None, None, f"field {field!r} is {json_type(text)}, not a string"


class BlockError(Exception):
    """A block that cannot be read as records at all; args (line, reason)."""


_MISSING = object()


def _csv_rows(block):
    """(start line, fields, has undecodable bytes) of every non-empty row."""
    data = _read(block)
    try:
        text = data.decode("utf-8")
        clean = True
    except UnicodeDecodeError:
        text = data.decode("utf-8", "surrogateescape")
        clean = False
    # Only line feeds end lines, as in the other formats; the csv module
    # still takes a CRLF as one line end and keeps quoted line breaks.
    reader = csv.reader(io.StringIO(text, newline="\n"), strict=True)
    seen = 0
    while True:
        start = seen + 1
        try:
            row = next(reader)
        except StopIteration:
            return
        except csv.Error as error:
            raise BlockError(start, f"malformed CSV: {error}") from None
        seen = reader.line_num
        if not row:
            continue
        bad = not clean and any(_SURROGATE.search(value) for value in row)
        yield start, row, bad


def _csv_records(block, field, meta):
    header = None
    for start, row, bad in _csv_rows(block):
        if header is None:
            if bad:
                raise BlockError(start, f"header has {_NOT_UTF8}")
            if field not in row:
                raise BlockError(start, f"no column {field!r} in the header")
            header = row
            column = row.index(field)
            if meta is not None:
                meta["header"] = header
            continue
        if bad:
            raw = [value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
                   for value in row]
            yield start, raw, None, None, _NOT_UTF8
        elif len(row) <= column:
            yield start, row, None, None, f"no field {field!r}"
        else:
            yield start, row, row, row[column], None
