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
skipped. In JSON Lines, lines holding only the white space JSON allows
between tokens (space, tab, carriage return) are not records; a record
whose objects name a key twice, or nested deeper than NESTING_LIMIT, is
malformed.

This module imports neither Dask nor veltar_core: workers and the client
both use it.
"""
import codecs
import csv
import json
import os
import re
import sys
from dataclasses import dataclass

from .errors import JobError

FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".csv": "csv", ".txt": "txt"}

_BOM = codecs.BOM_UTF8
_PLAN_CHUNK = 1 << 22
# Pieces stay well under glibc's mmap threshold: Dask starts its workers with
# MALLOC_TRIM_THRESHOLD_ set, which fixes that threshold at 128 KiB, and
# every larger buffer would then be mapped and unmapped anew, page by page.
_READ_CHUNK = 1 << 16
# Deeper records are malformed: the decoder recurses once per level.
NESTING_LIMIT = 512
_JSON_SPACE = " \t\r"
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


def _chunks(block):
    """The block's bytes in pieces of whole lines of about _READ_CHUNK bytes
    (or one longer line; the last piece may lack its line feed), without the
    file's byte-order mark. Reading piece by piece keeps a task's memory
    small and its working set in cache, whatever the block size."""
    with open(block.path, "rb") as f:
        f.seek(block.start)
        left = block.size
        carry = []      # the start of a line longer than the pieces read so far
        at_start = block.start == 0
        while left:
            data = f.read(min(left, max(_READ_CHUNK, len(_BOM))))
            if not data:
                raise OSError(f"{block.name}: file changed while the job ran "
                              f"(it ends before byte {block.end})")
            left -= len(data)
            if at_start and data.startswith(_BOM):
                data = data[len(_BOM):]
            at_start = False
            cut = data.rfind(b"\n") + 1 if left else len(data)
            if cut:
                carry.append(data[:cut])
                yield b"".join(carry)
                carry = [data[cut:]]
            else:
                carry.append(data)


def _batches(block):
    """(number of its first line, lines) for every piece of the block. A
    line is a str without its line end, or the bytes of a line that is not
    UTF-8."""
    number = block.first_line
    for data in _chunks(block):
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is not None:
            lines = text.split("\n")
            if "\r" in text:
                lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        else:
            lines = []
            for line in data.split(b"\n"):
                try:
                    line = line.decode("utf-8")
                    lines.append(line[:-1] if line.endswith("\r") else line)
                except UnicodeDecodeError:
                    lines.append(line)
        if data.endswith(b"\n"):
            lines.pop()
        yield number, lines
        number += len(lines)


def json_type(value):
    return _JSON_TYPES.get(type(value), type(value).__name__)


class _Malformed(ValueError):
    """A record that parses but cannot be taken as one record."""


def _unique_keys(pairs):
    record = dict(pairs)
    if len(record) != len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise _Malformed(f"key {key!r} appears twice in one object")
            seen.add(key)
    return record


def _not_json(constant):
    raise _Malformed(f"{constant} is not a JSON value")


# parse_constant turns away NaN and Infinity, which Python's json accepts.
_DECODER = json.JSONDecoder(object_pairs_hook=_unique_keys, parse_constant=_not_json)
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_BRACKET = re.compile(r"[\[\]{}]")


def _too_deep(line):
    """Whether the JSON text nests arrays and objects deeper than
    NESTING_LIMIT; linear in the line's length."""
    if len(line) <= NESTING_LIMIT or line.count("[") + line.count("{") <= NESTING_LIMIT:
        return False
    depth = 0
    for bracket in _BRACKET.findall(_STRING.sub("", line)):
        depth += 1 if bracket in "[{" else -1
        if depth > NESTING_LIMIT:
            return True
    return False


def field_span(line, field):
    """(start, end) of the value of the top-level key `field` in `line`, a
    JSON object that decodes and names each key once."""
    scan = _DECODER.scan_once
    at = line.index("{") + 1
    while True:
        at = line.index('"', at)
        key, at = json.decoder.scanstring(line, at + 1)
        at = line.index(":", at) + 1
        while line[at] in " \t\r\n":
            at += 1
        _, end = scan(line, at)
        if key == field:
            return at, end
        at = end


def records(block, field, meta=None, distinct_columns=False):
    """The records of a block, in order, as tuples
    (line, raw, record, text, reason):
    - line: the number of the line the record starts on;
    - raw: the record as read, for the rejected records file;
    - record: the parsed record (a dict for JSON Lines, the list of fields for
      CSV, the line for text);
    - text: the value of the text field, a str;
    - reason: None for a good record, else why it is malformed (record and
      text are then None).
    A CSV file without a header, a header that lacks `field` or names it
    twice (with `distinct_columns`, names any column twice), or CSV quoting
    that does not parse makes the whole block unusable: `records` raises
    BlockError. A CSV row with more fields than the header is malformed.
    For CSV, the header row is put in `meta["header"]` when `meta` is a
    dict."""
    if block.fmt == "csv":
        yield from _csv_records(block, field, meta, distinct_columns)
        return
    is_json = block.fmt == "jsonl"
    decode = _DECODER.decode
    for number, lines in _batches(block):
        for line in lines:
            if type(line) is bytes:
                yield number, line.decode("utf-8", "backslashreplace"), None, None, _NOT_UTF8
            elif not is_json:
                yield number, line, line, line, None
            elif line and (line[0] not in _JSON_SPACE or line.strip(_JSON_SPACE)):
                try:
                    if _too_deep(line):
                        raise _Malformed(f"nested deeper than {NESTING_LIMIT} levels")
                    record = decode(line)
                except _Malformed as error:
                    yield number, line, None, None, str(error)
                    number += 1
                    continue
                except ValueError as error:
                    yield number, line, None, None, _json_error(error)
                    number += 1
                    continue
                if type(record) is not dict:
                    reason = f"not a JSON object but {json_type(record)}"
                    yield number, line, None, None, reason
                else:
                    text = record.get(field, _MISSING)
                    if type(text) is str:
                        yield number, line, record, text, None
                    elif text is _MISSING:
                        yield number, line, None, None, f"no field {field!r}"
                    else:
                        reason = f"field {field!r} is {json_type(text)}, not a string"
                        yield number, line, None, None, reason
            number += 1


def _json_error(error):
    reason = f"invalid JSON: {getattr(error, 'msg', error)}"
    if hasattr(error, "colno"):
        # Some messages end in " at", naming where the faulty token starts.
        reason += f"{'' if reason.endswith(' at') else ' at'} column {error.colno}"
    return reason


class BlockError(Exception):
    """A block that cannot be read as records at all; args (line, reason)."""


_MISSING = object()


def _csv_rows(block):
    """(start line, fields, has undecodable bytes) of every non-empty row.
    The file is read as a stream: bytes that are not UTF-8 become lone
    surrogates, which valid UTF-8 never decodes to."""
    # Only line feeds end lines, as in the other formats; the csv module
    # still takes a CRLF as one line end and keeps quoted line breaks. A
    # field is bounded by its file, not by the csv module's default limit
    # (raised, never lowered, process-wide: the limit is global).
    if csv.field_size_limit() < _FIELD_LIMIT:
        csv.field_size_limit(_FIELD_LIMIT)
    with open(block.path, encoding="utf-8-sig", errors="surrogateescape", newline="\n") as f:
        reader = csv.reader(f, strict=True)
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
            bad = any(map(_SURROGATE.search, row))
            yield start, row, bad


_FIELD_LIMIT = sys.maxsize


def _csv_records(block, field, meta, distinct_columns):
    header = None
    for start, row, bad in _csv_rows(block):
        if header is None:
            if bad:
                raise BlockError(start, f"header has {_NOT_UTF8}")
            if field not in row:
                raise BlockError(start, f"no column {field!r} in the header")
            twice = [name for k, name in enumerate(row) if name in row[:k]]
            if field in twice or (distinct_columns and twice):
                name = field if field in twice else twice[0]
                raise BlockError(start, f"the header names column {name!r} twice")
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
        elif len(row) > len(header):
            reason = f"{len(row)} fields where the header names {len(header)}"
            yield start, row, None, None, reason
        else:
            yield start, row, row, row[column], None
    if header is None:
        raise BlockError(1, f"no column {field!r}: the file has no header")
